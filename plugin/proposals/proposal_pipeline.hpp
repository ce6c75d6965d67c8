// The helper's proposals from arrival to acknowledgement: the arrival
// checks, the queue in arrival order, execution when due (checked again,
// its planned change durable on disk first), and the one acknowledgement
// held until the journal has stored the result.
#pragma once

#include "operator/authority.hpp"
#include "clock.hpp"
#include "music_fade.hpp"
#include "operator/operator_view.hpp"
#include "proposals.hpp"

#include <QJsonObject>
#include <QString>

#include <obs.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace ch {

class NativeOwnership;
class NightControls;

// What the pipeline needs of the controller that owns it.
class PipelineHost {
public:
    virtual void log(const QString& event, QJsonObject fields) = 0;
    virtual void latch(const QString& reason) = 0;
    virtual void send(const QJsonObject& message) = 0;
    // No operator change waiting, the journal working, the helper online and
    // not faulted.
    virtual bool executionHealthy() const = 0;
    // One of the automation's actions, done (for the operator's list).
    virtual void acted(const ViewText& action) = 0;
    // A music fade has begun: stepFade is due every kFadeStepMs until
    // fading() is false.
    virtual void fadeStarted() = 0;
    // An operator's change of a watched setting that the plug-in saw itself
    // (its source's UUID and the field): handled as the watches' reports are.
    virtual void operatorChanged(const QString& source, const QString& field) = 0;

protected:
    ~PipelineHost() = default;
};

class ProposalPipeline {
public:
    ProposalPipeline(PipelineHost& host, const Authority& authority, NativeOwnership& ownership,
                     NightControls& night, std::atomic<bool>& selfChange);

    // A proposal as it arrived: queued, or refused with one record (true).
    bool arrive(Proposal proposal);
    // Hands the due proposals to execute, in arrival order.
    void runDue();
    // Executes (or rejects, refuses or defers) one due proposal.
    void execute(const Proposal& proposal);
    // Sends the held acknowledgement once everything is durable.
    void releaseAcknowledgement(bool durable);
    // The held acknowledgement reports a cover put on (a nightfall, the
    // privacy cover) that is not yet seen on the program's picture: it
    // waits for it.
    bool acknowledgementAwaitsPicture() const { return !pendingAck.isEmpty() && ackAwaitsPicture; }
    // The picture never showed it: the held acknowledgement reports a
    // failure with the reason (and still waits for the journal).
    void pictureNeverShowed(const QString& reason);
    // The picture shows it: the acknowledgement waits only for the journal.
    void pictureShowed() { ackAwaitsPicture = false; }
    // HOLD or AUTO: nothing queued survives, and a music fade stops where it
    // is (acknowledged with the volume it reached).
    void clear();
    // The next step of the running music fade; the last one acknowledges it.
    void stepFade();
    bool fading() const { return fade.has_value(); }
    // OBS is closing: a running fade is left where it is, unacknowledged, its
    // prepared document on the disk (the next start recovers it).
    void abandon();
    // No change is applied for the next milliseconds.
    void pauseApplyFor(int64_t milliseconds) { applyPausedUntilMs = monotonicMs() + milliseconds; }

    // What the proposal checks read, as of now.
    ProposalContext context() const;
    int queued() const { return static_cast<int>(queue.size()); }
    const QJsonObject& heldAcknowledgement() const { return pendingAck; }

private:
    // The steps of execute, in their order; false: the proposal goes no
    // further (refused or rejected, or back in the queue to wait).
    //
    // Authority, health and freshness, then the action itself.
    bool passesChecks(const Proposal& proposal);
    // A music source (for all but the privacy cover) and, for a music change,
    // a level it may fade to.
    bool canApply(const Proposal& proposal, obs_source_t* music, MusicPlan& plan);
    // Deferral: one acknowledgement at a time, in arrival order, and only
    // once the planned change is on disk (staged with the journal) and
    // applying is not paused.
    bool readyToApply(const Proposal& proposal);
    // The night or the privacy cover, written and read back at once.
    void applyNight(const Proposal& proposal, OBSSourceAutoRelease music);

    void rejectExecution(const QString& id);
    // The music change of a proposal ready to apply: its first step now, the
    // rest on stepFade (true: the fade goes on).
    bool startFade(const Proposal& proposal, const MusicPlan& plan, obs_source_t* music);
    // Writes one step as the plug-in's own change and reads it back.
    bool writeStep(obs_source_t* music, double volume);
    // Ends the running fade: the acknowledgement with the volume it reached
    // (success only when it reached its target with every step read back).
    // stoppedBy: empty when it ran to its end, else what stopped it.
    void finishFade(const QString& stoppedBy);

    // What complete records beside the outcome.
    struct Details {
        double level = 0;   // what the operator's list shows
        QJsonObject timing; // "applied" (and "faded") on the wall clock
        QJsonObject fade;   // the fade's figures, empty without one
        // Stopped on purpose (a fade cut short by a HOLD or the next change).
        bool stoppedOnPurpose = false;
    };
    // The record, the document, the held acknowledgement and, unless it was
    // stopped on purpose, the operator's line and the HOLD of a failure.
    void complete(const Proposal& proposal, const Outcome& outcome, const Details& details);
    // The "executed" record: the acknowledgement with the latency stamps and
    // the fade's figures.
    QJsonObject executedRecord(const QJsonObject& ack, const QString& id, const Details& details) const;
    // A proposal already due waits in the queue (it came first).
    bool dueProposalWaiting() const;

    PipelineHost& host;
    const Authority& authority;
    NativeOwnership& ownership;
    NightControls& night;
    std::atomic<bool>& selfChange;
    std::vector<Proposal> queue;
    QJsonObject pendingAck;
    bool ackAwaitsPicture = false;
    // Monotonic.
    int64_t applyPausedUntilMs = 0;
    // Due and expiry times are kept on this clock from arrival on, so that a
    // step of the wall clock neither expires nor delays a queued proposal.
    mutable SteppedWallClock clock;
    // When the proposal being carried out was staged (its prepared document
    // handed to the journal) and found durable; its "executed" record carries
    // them with the time it was applied, for the latency breakdown.
    struct Stamp {
        QString id;
        int64_t atMs = 0;
    };
    Stamp staged;
    Stamp prepared;

    struct RunningFade {
        Proposal proposal;
        MusicFade curve;
        double level = 0; // the gain or volume the operator's list shows
        int64_t appliedAtMs = 0;
        bool readBack = true; // every step written so far was read back
        double written = 0;   // what the last step wrote
    };
    std::optional<RunningFade> fade;
};

} // namespace ch
