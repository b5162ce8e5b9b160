#include "dial/dial.h"

#include "common/exit_status.h"
#include "dial/interrupt.h"

#include "qd/iousb.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"

#include <chrono>
#include <cstdio>

namespace qd::host {
namespace {

// How long a dial waits for another to end.
const int kLockWaitSeconds = 60;

// The last line of what the plug-in printed, without its line end.
std::string lastLineOf(const std::string &output)
{
    size_t end = output.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    size_t begin = output.find_last_of("\r\n", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return output.substr(begin, end + 1 - begin);
}

// The plug-in's own lines, passed on as it wrote them.
void passOn(const std::string &output) { std::fwrite(output.data(), 1, output.size(), stdout); }

}  // namespace

Dial::Dial(DialSetup setup, DialRequest request) : setup_(std::move(setup)), request_(std::move(request)) {}

Dial::~Dial() = default;

int Dial::run()
{
    const int rc = runStages();
    // Nothing more is told once run() has returned, whatever the lookup finds.
    std::lock_guard g(telling_);
    over_ = true;
    return rc;
}

int Dial::runStages()
{
    emit([&](DialListener &l) { l.begun(request_); });
    if (int rc = prepare()) return rc;
    // Whose number: asked beside the dial, with the country the dial uses.
    if (setup_.lookUpName && request_.contactName.empty())
        lookup_ = std::make_unique<NameLookup>(request_.number, plan_.country.inTable ? plan_.country.code : "",
                                               lookupBudget(), [this](const std::string &name) { nameFound(name); });
    if (int rc = learn()) return rc;
    if (setup_.dryRun) return kExitDialled;
    if (int rc = waitForLock()) return rc;
    if (int rc = reach()) return rc;
    return conclude();
}

void Dial::nameFound(const std::string &name)
{
    std::lock_guard g(telling_);
    if (over_ || name.empty()) return;
    request_.contactName = name;
    emit([&](DialListener &l) { l.named(request_); });
}

void Dial::awaitName()
{
    if (lookup_ && !interruptSignal()) lookup_->wait(lookup_->deadline());
    std::lock_guard g(telling_);
    over_ = true;
}

// The plug-in loaded, its action offered on the number and chosen.
int Dial::prepare()
{
    if (int rc = readScenario(&setup_.usb)) return rc;
    SettingsReadLock reading;
    if (int rc = loadPlugIn(setup_.plugIn, &plugIn_, &plan_.country, &reading)) return rc;
    plan_.rules = plugIn_.rules();
    contact_ = std::make_unique<Contact>(std::vector<Contact::Value>{{request_.number, request_.label}});
    CFStringRef id = contact_->identifier(0);
    plan_.title = plugIn_.title(contact_->person(), id);
    reading.release();
    if (!plugIn_.enabled(contact_->person(), id)) return refuse(Refusal::NotEnabled);
    emit([&](DialListener &l) { l.chosen(request_, plan_); });
    if (!choosePhone(setup_.phone, setup_.phoneSetting, &phone_)) return kExitBadInput;
    return kExitDialled;
}

// The dial string, learnt on an empty bus: a number the plug-in refuses, or
// one with nothing to dial, never reaches the phone. A dry run ends here.
int Dial::learn()
{
    DryRun first = selectOnEmptyBus(plugIn_, contact_->person(), contact_->identifier(0), true);
    plan_.dialString = first.dialString;
    plan_.notes = first.notes;
    if (setup_.dryRun) {
        passOn(first.output);
        emit([&](DialListener &l) { l.learned(request_, plan_); });
        if (!first.dialled) return refuse(Refusal::ByPlugIn, first.output);
        if (first.dialString.empty()) return refuse(Refusal::NothingToDial);
        awaitName();
        emit([&](DialListener &l) { l.wouldDial(request_, plan_); });
        return kExitDialled;
    }
    // A signal already: the platform failed that selection's lookup.
    if (interruptSignal()) return stopped(DialConclusion::BeforeDial);
    {
        std::lock_guard g(telling_);
        request_.notes.insert(request_.notes.end(), first.notes.begin(), first.notes.end());
    }
    emit([&](DialListener &l) { l.learned(request_, plan_); });
    if (!first.dialled || first.dialString.empty()) {
        passOn(first.output);
        return refuse(first.dialled ? Refusal::NothingToDial : Refusal::ByPlugIn, first.output);
    }
    return kExitDialled;
}

// One dial at a time: waits for another to end.
int Dial::waitForLock()
{
    std::string error;
    auto waiting = [&] { emit([&](DialListener &l) { l.waiting(request_, kLockWaitSeconds); }); };
    auto stop = [] { return interruptSignal() != 0; };
    switch (lock_.take(setup_.usb.simulate, std::chrono::seconds(kLockWaitSeconds), waiting, stop, &error)) {
    case DialLock::Result::Taken: break;
    case DialLock::Result::Failed: emit([&](DialListener &l) { l.lockUnavailable(request_, error); }); break;
    case DialLock::Result::TimedOut:
        emit([&](DialListener &l) { l.lockTimedOut(request_, kLockWaitSeconds); });
        return kExitLockTimeout;
    case DialLock::Result::Stopped: return stopped(DialConclusion::WhileWaiting);
    }
    return kExitDialled;
}

// The selection on the phones: the platform's backend, the one phone chosen,
// and each USB request handed to the report as it is made.
int Dial::reach()
{
    emit([&](DialListener &l) { l.starting(request_, plan_); });
    int status = kExitDialled;
    std::string error;
    backend_ = makeBackend(setup_.usb, &status, &error);
    if (!backend_) {
        emit([&](DialListener &l) { l.cannotDial(request_, error); });
        return status;
    }
    qd::usb::setBackend(backend_);
    qd::usb::clearTranscript();
    qd::usb::resetTotals();
    if (phone_)
        qd::usb::setDeviceFilter([chosen = *phone_](const qd::usb::Device &d) {
            return isChosenPhone(chosen, d.portPath(), d.busNumber(), d.deviceAddress());
        });
    qd::usb::setTranscriptSink([this](const qd::usb::TranscriptEntry &e) {
        const std::vector<UsbStep> steps = report_.onEntry(e);
        emit([&](DialListener &l) { l.usb(e, steps); });
    });
    plugIn_.select(contact_->person(), contact_->identifier(0));
    qd::usb::setTranscriptSink({});
    if (int signal = interruptSignal()) report_.interrupted(signal);
    plan_.dialString = plugIn_.dialString();
    qd::usb::Counters left = qd::usb::counters();
    if (left.lookupFailure != 0 && left.lookupFailure != static_cast<qd::usb::Status>(kIOReturnAborted))
        report_.listingFailed(left.lookupFailure);
    conclusion_.objectsLeft = !left.nothingLive();
    qd::usb::setDeviceFilter({});
    if (phone_) {
        conclusion_.chosenPort = phone_->text;
        conclusion_.attached = attachedPhones(*backend_);
    }
    qd::usb::setBackend(nullptr);
    backend_.reset();
    lock_.release();
    return kExitDialled;
}

int Dial::conclude()
{
    conclusion_.usb = report_.result(plan_.dialString);
    awaitName();
    emit([&](DialListener &l) { l.concluded(request_, plan_, conclusion_); });
    switch (conclusion_.usb.outcome) {
    case Outcome::Dialled: return kExitDialled;
    case Outcome::NoPhone: return kExitNoPhone;
    case Outcome::PermissionDenied: return kExitDenied;
    case Outcome::ListingFailed: return kExitSystem;
    case Outcome::Interrupted: return signalExit(interruptSignal());
    case Outcome::Busy:
    case Outcome::Failed: break;
    }
    return kExitDialFailed;
}

int Dial::refuse(Refusal::Why why, const std::string &output)
{
    Refusal refusal{why, why == Refusal::ByPlugIn ? lastLineOf(output) : ""};
    awaitName();
    emit([&](DialListener &l) { l.refused(request_, plan_, refusal); });
    return kExitRefused;
}

// Stopped by a signal before the dial: nothing is dialled.
int Dial::stopped(DialConclusion::Stopped when)
{
    DialReport report;
    report.interrupted(interruptSignal());
    conclusion_.usb = report.result(plan_.dialString);
    conclusion_.stopped = when;
    awaitName();
    emit([&](DialListener &l) { l.concluded(request_, plan_, conclusion_); });
    return signalExit(interruptSignal());
}

}  // namespace qd::host
