/*
 * The dial command sequence: seven set-up commands, a pause, then the dial
 * command with the stored dial string, each in its own exchange. The first
 * failed exchange ends the sequence.
 */
#include "atdial/protocol.h"
#include "atdial/timing.h"
#include "plugin/Quilldial.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct DialCommand {
    const char *text;
    useconds_t pauseBefore = 0; /* slept before the command goes out */
    bool dials = false;         /* text is the prefix: the dial string and a line feed follow */
};

static const DialCommand kCommandTable[] = {
    {.text = "ATZ\n"},       {.text = "AT^SGCI=1\n"},
    {.text = "AT^SAPD=0\n"}, {.text = "AT^SAPD=10\n"},
    {.text = "AT^SGACI?\n"}, {.text = "AT1^SCTP=1\n"},
    {.text = "AT1+VLS=7\n"}, {.text = QD_DIAL_COMMAND_PREFIX, .pauseBefore = kBeforeDialPause, .dials = true},
};

UInt8 transferData(IOUSBInterfaceInterface **intf, [[maybe_unused]] UInt8 inPipeRef,
                   [[maybe_unused]] UInt8 outPipeRef)
{
    UInt8 result = 0;

    for (const DialCommand &command : kCommandTable) {
        if (command.pauseBefore != 0) usleep(command.pauseBefore);
        if (command.dials) {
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
