// What the desktop notification of a dial says at each step and outcome.
#pragma once

#include "desktop/notify.h"
#include "dial/events.h"

#include <optional>
#include <string>

namespace qd::host {

// While another dial holds the lock.
Notice waitingNotice(const DialRequest &request, int waitSeconds);
// When the dial starts; extra: a further line (e.g. that the default rules are used).
Notice startingNotice(const DialRequest &request, const std::string &dialString, const std::string &extra);
// The outcome of the dial, in words for people: what happened and what to do
// (the commands, bytes and codes are for the report on standard error).
Notice outcomeNotice(const DialRequest &request, const DialPlan &plan, const DialConclusion &conclusion);
// A number the plug-in does not dial.
Notice refusedNotice(const DialRequest &request, const std::string &why);
// The lock was not had in time.
Notice lockTimeoutNotice(const DialRequest &request, int waitSeconds);
// Anything else that ended the run before a dial: the line that says why.
Notice errorNotice(const std::string &why);

// The dial's events as notifications: one notification for the dial,
// replaced at each step, and a line on standard error the first time the
// notifier falls silent.
class DesktopReport : public DialListener {
public:
    explicit DesktopReport(Notifier &notifier) : notifier_(notifier) {}

    void show(const Notice &notice);
    // Whether any notice was given to the notifier.
    bool shown() const { return shown_; }

    void refused(const DialRequest &request, const DialPlan &plan, const Refusal &refusal) override;
    void waiting(const DialRequest &request, int seconds) override;
    void lockTimedOut(const DialRequest &request, int seconds) override;
    void starting(const DialRequest &request, const DialPlan &plan) override;
    void cannotDial(const DialRequest &request, const std::string &why) override;
    void named(const DialRequest &request) override;
    void concluded(const DialRequest &request, const DialPlan &plan, const DialConclusion &conclusion) override;

private:
    Notifier &notifier_;
    std::optional<DialPlan> dialling_;  // the plan of the "Dialling" notice on show
    bool shown_ = false;
    bool silenceTold_ = false;
};

}  // namespace qd::host
