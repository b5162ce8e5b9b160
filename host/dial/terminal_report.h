// The dial told on standard error, one line a step: the plug-in's choice, the
// phone found, each command and reply (or every USB request with --trace),
// and one closing line with the outcome.
#pragma once

#include "dial/events.h"

#include <string>

namespace qd::host {

class TerminalReport : public DialListener {
public:
    explicit TerminalReport(bool trace) : trace_(trace) {}

    void begun(const DialRequest &request) override;
    void refused(const DialRequest &request, const DialPlan &plan, const Refusal &refusal) override;
    void chosen(const DialRequest &request, const DialPlan &plan) override;
    void learned(const DialRequest &request, const DialPlan &plan) override;
    void wouldDial(const DialRequest &request, const DialPlan &plan) override;
    void lockUnavailable(const DialRequest &request, const std::string &why) override;
    void waiting(const DialRequest &request, int seconds) override;
    void lockTimedOut(const DialRequest &request, int seconds) override;
    void cannotDial(const DialRequest &request, const std::string &why) override;
    void named(const DialRequest &request) override;
    void usb(const qd::usb::TranscriptEntry &entry, const std::vector<UsbStep> &steps) override;
    void concluded(const DialRequest &request, const DialPlan &plan, const DialConclusion &conclusion) override;

private:
    bool trace_;
};

// The number and its label as the report names them: "+49 30 1234" (work).
std::string describe(const DialRequest &request);
// Why a number is refused, e.g. "nothing to dial", or the plug-in's own line.
std::string refusalText(const DialRequest &request, const DialPlan &plan, const Refusal &refusal);
// The one line a dial ends with, without "quilldial: ": from what happened at
// the USB level alone, or with the phone chosen and the country rules.
std::string closingLine(const DialResult &result);
std::string closingLine(const DialConclusion &conclusion, const DialPlan &plan);
// How the first failed exchange failed, e.g. failed at "ATZ\n": the phone gave no ready notification.
std::string failureText(const ExchangeFailure &failure);
// The lines that say how to let the logged-in user open the phone.
void udevAdvice();

}  // namespace qd::host
