# The message catalogs against the sources. Run as
#   cmake -DSOURCE_DIR=... -DWORK=... -DXGETTEXT=... -DMSGFMT=... -DMSGCMP=... "-DARGS=..." "-DSOURCES=..."
#         "-DLINGUAS=..." -DCHECK=template|complete -P po_check.cmake
# template: po/quilldial.pot holds exactly the messages of the sources (make
#   it anew with the target update-po when it does not);
# complete: every language's .po passes msgfmt --check and translates every
#   message of the template, none fuzzy.
set(pot "${SOURCE_DIR}/po/quilldial.pot")
if(CHECK STREQUAL "template")
  file(MAKE_DIRECTORY "${WORK}")
  set(fresh "${WORK}/fresh.pot")
  execute_process(COMMAND "${XGETTEXT}" ${ARGS} -o "${fresh}" ${SOURCES}
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc)
  execute_process(COMMAND "${XGETTEXT}" --join-existing -L Desktop --keyword= --keyword=GenericName
                          --keyword=Comment -o "${fresh}" data/quilldial.desktop.in
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc2)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR "xgettext failed")
  endif()
  # Both ways: no message of the sources is missing, none is left over.
  foreach(pair "${pot};${fresh}" "${fresh};${pot}")
    list(GET pair 0 def)
    list(GET pair 1 ref)
    execute_process(COMMAND "${MSGCMP}" --use-untranslated "${def}" "${ref}" RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "po/quilldial.pot is not the template of the sources (cmake --build BUILD --target "
                          "update-po makes it anew):\n${err}")
    endif()
  endforeach()
elseif(CHECK STREQUAL "complete")
  foreach(lang IN LISTS LINGUAS)
    set(po "${SOURCE_DIR}/po/${lang}.po")
    if(NOT EXISTS "${po}")
      message(SEND_ERROR "po/${lang}.po is missing")
      continue()
    endif()
    execute_process(COMMAND "${MSGFMT}" --check --statistics -o /dev/null "${po}"
                    RESULT_VARIABLE rc ERROR_VARIABLE stats)
    if(NOT rc EQUAL 0 OR stats MATCHES "fuzzy|untranslated")
      message(SEND_ERROR "po/${lang}.po: ${stats}")
    endif()
    execute_process(COMMAND "${MSGCMP}" "${po}" "${pot}" RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "po/${lang}.po does not translate every message of the template:\n${err}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "CHECK must be template or complete")
endif()
