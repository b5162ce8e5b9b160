/*
 * The plug-in's lines that its host reads back from standard output, in one
 * place: registration's "ERROR: " lines (the setting each names is refused,
 * or, for "ERROR: Missing ...", the bundle cannot be used) and the number
 * rewrite's notes on what it left out. The plug-in writes them with these
 * texts and the host (host/dial/plugin_host.cpp) parses them with the same,
 * so a reworded line cannot silently go unread.
 */
#ifndef QUILLDIAL_PLUGIN_LINES_H
#define QUILLDIAL_PLUGIN_LINES_H

/* "ERROR: <key> ...": the first word after it is the setting's key. */
#define QD_LINE_ERROR "ERROR: "
/* The word after QD_LINE_ERROR when registration failed: not a setting. */
#define QD_LINE_MISSING "Missing"
/* Before the country entry's countryISO in a line about one entry. */
#define QD_LINE_COUNTRY_ENTRY " country entry "

/* "Phone number extension <digits> is not dialled" */
#define QD_LINE_EXTENSION "Phone number extension "
#define QD_LINE_EXTENSION_END " is not dialled"
/* "Phone number letters <word>, <word> are not dialled" */
#define QD_LINE_LETTERS "Phone number letters "
#define QD_LINE_LETTERS_END " are not dialled"
#define QD_LINE_LETTERS_BETWEEN ", "

#endif
