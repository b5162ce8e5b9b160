// What a dial tells as it goes: each stage of dial/dial.h emits these events
// to its listeners, which render them (dial/terminal_report.h on standard
// error, desktop/dial_notices.h as a desktop notification). The stages never
// write text themselves.
#pragma once

#include "dial/dial_report.h"
#include "dial/dial_request.h"
#include "settings/country.h"

#include <string>
#include <vector>

namespace qd::host {

// What the dial learnt before it reached the phone.
struct DialPlan {
    std::string title;               // the action's title, as the plug-in gives it
    std::string dialString;          // what the phone dials
    std::vector<std::string> notes;  // the plug-in's notes on the number (parts left out)
    CountryChoice country;           // whose dialling rules made the dial string
    DiallingRules rules;             // those rules, as the plug-in loaded them
};

// Why the number is not dialled.
struct Refusal {
    enum Why {
        NotEnabled,     // the plug-in does not enable its action on the number
        ByPlugIn,       // the selection stopped before the dial entry
        NothingToDial,  // the dial string is empty
    };
    Why why;
    std::string plugInLine;  // the plug-in's last line (ByPlugIn), as it printed it
};

// How the dial ended.
struct DialConclusion {
    DialResult usb;
    std::string chosenPort;             // the one phone asked for (--phone, phone set), as written; empty: every phone
    std::vector<std::string> attached;  // with a chosen port: the phones attached, by port (or bus:address)
    bool objectsLeft = false;           // the plug-in left USB objects held
    enum Stopped {
        NotStopped,
        BeforeDial,    // a signal before the dial began
        WhileWaiting,  // a signal while waiting for another dial
    };
    Stopped stopped = NotStopped;
};

class DialListener {
public:
    virtual ~DialListener() = default;

    // The dial begins; request holds the caller's notes on the number.
    virtual void begun(const DialRequest &) {}
    // The action is not offered or the plug-in refuses the number.
    virtual void refused(const DialRequest &, const DialPlan &, const Refusal &) {}
    // The action is chosen on the number (plan: the title).
    virtual void chosen(const DialRequest &, const DialPlan &) {}
    // The dial string is known; request now holds the plug-in's notes too.
    virtual void learned(const DialRequest &, const DialPlan &) {}
    // A dry run ends here: what would be dialled.
    virtual void wouldDial(const DialRequest &, const DialPlan &) {}
    // The one-dial-at-a-time lock cannot be had: the dial goes on without it.
    // why: the reason, for each place it could have been.
    virtual void lockUnavailable(const DialRequest &, const std::string &) {}
    // Another dial holds the lock: this one waits up to seconds.
    virtual void waiting(const DialRequest &, int) {}
    virtual void lockTimedOut(const DialRequest &, int) {}
    // The phone is about to be reached.
    virtual void starting(const DialRequest &, const DialPlan &) {}
    // The desktop's address books name the number's contact (request now holds
    // the name); it may come at any step up to the conclusion.
    virtual void named(const DialRequest &) {}
    // The dial cannot begin (e.g. USB cannot be used): why.
    virtual void cannotDial(const DialRequest &, const std::string &) {}
    // Each USB request, with the steps worth telling of it (often none).
    virtual void usb(const qd::usb::TranscriptEntry &, const std::vector<UsbStep> &) {}
    virtual void concluded(const DialRequest &, const DialPlan &, const DialConclusion &) {}
};

}  // namespace qd::host
