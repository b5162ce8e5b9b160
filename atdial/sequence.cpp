/*
 * The dial command sequence: seven set-up commands, a pause, then the dial
 * command with the stored dial string, each in its own exchange. The first
 * failed exchange ends the sequence.
 */
#include "plugin/Quilldial.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct DialCommand {
    const char *text;
    bool dials; /* text is the prefix: the dial string and a line feed follow */
};

static const DialCommand kCommandTable[] = {
    {"ATZ\n", false},
    {"AT^SGCI=1\n", false},
    {"AT^SAPD=0\n", false},
    {"AT^SAPD=10\n", false},
    {"AT^SGACI?\n", false},
    {"AT1^SCTP=1\n", false},
    {"AT1+VLS=7\n", false},
    {"AT1D", true},
};

static const useconds_t kBeforeDialPause = 300000;

UInt8 transferData(IOUSBInterfaceInterface **intf, [[maybe_unused]] UInt8 inPipeRef,
                   [[maybe_unused]] UInt8 outPipeRef)
{
    UInt8 result = 0;

    for (const DialCommand &command : kCommandTable) {
        if (command.dials) {
            usleep(kBeforeDialPause);
            snprintf(atCommand, sizeof atCommand, "%s%.*s\n", command.text, (int)(sizeof dialNumCString - 1),
                     dialNumCString);
        } else {
            strcpy(atCommand, command.text);
        }
        result = sendATCommand(intf);
        if (result != 0)
            return result;
    }
    return result;
}
