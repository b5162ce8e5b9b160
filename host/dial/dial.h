// One dial: the action chosen on one phone value, from the plug-in's load to
// its outcome, in stages that each tell their listeners what happened
// (dial/events.h). A Dial holds what the dial needs for its length: the
// plug-in, the contact record, the one-dial-at-a-time lock, the USB backend
// with its device filter and transcript sink.
#pragma once

#include "dial/backend.h"
#include "dial/dial_lock.h"
#include "dial/events.h"
#include "dial/name_lookup.h"
#include "dial/phone_choice.h"
#include "dial/plugin_host.h"
#include "dial/plugin_load.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qd::host {

// How a dial is to go: the command line's choices and the user's settings.
struct DialSetup {
    bool dryRun = false;  // nothing is dialled: the dial string is shown
    bool trace = false;   // every USB request is told
    UsbChoice usb;
    PlugInChoice plugIn;
    std::string phone;                        // --phone (empty: none)
    std::optional<std::string> phoneSetting;  // phone set
    bool lookUpName = false;                  // ask the desktop's address books whose number it is
};

class Dial {
public:
    Dial(DialSetup setup, DialRequest request);
    Dial(const Dial &) = delete;
    Dial &operator=(const Dial &) = delete;
    ~Dial();

    // Listeners are told in the order they were added; they outlive the dial.
    void listen(DialListener &listener) { listeners_.push_back(&listener); }

    // Runs the stages in turn: learn the dial string, wait for the lock, dial,
    // conclude. The exit status.
    int run();

private:
    int runStages();
    int prepare();
    int learn();
    int waitForLock();
    int reach();
    int conclude();
    int refuse(Refusal::Why why, const std::string &output = "");
    int stopped(DialConclusion::Stopped when);
    // The lookup's end, on its thread: the name told at once, unless the dial
    // has told its last event.
    void nameFound(const std::string &name);
    // Before the last event: waits for the lookup's end, up to its deadline.
    void awaitName();

    // The listeners are told one event at a time: the name may come from the
    // lookup's own thread while the dial goes on.
    template <typename Event>
    void emit(Event event)
    {
        std::lock_guard g(telling_);
        for (DialListener *l : listeners_)
            event(*l);
    }

    DialSetup setup_;
    DialRequest request_;  // its notes grow by the plug-in's
    DialPlan plan_;
    std::vector<DialListener *> listeners_;
    PlugIn plugIn_;
    std::unique_ptr<Contact> contact_;
    std::optional<PhoneChoice> phone_;
    DialLock lock_;
    std::shared_ptr<qd::usb::Backend> backend_;
    DialReport report_;
    DialConclusion conclusion_;
    std::recursive_mutex telling_;  // held while listeners are told, and while request_ changes
    bool over_ = false;             // the last event is told: a later name is not
    std::unique_ptr<NameLookup> lookup_;
};

}  // namespace qd::host
