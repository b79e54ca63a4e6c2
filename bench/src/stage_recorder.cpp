// The stage recorder (see stage_recorder.h).
#include "stage_recorder.h"

#include <utility>

namespace bench {

using kavo::Stage;

// The names are indexed by the numeric value of kavo::Stage, so their order must follow that
// enumeration; a number out of range gives "?".
const char* stageName(int stage) {
    static const char* const names[StageKinds] = {"colour", "wavelet",   "tables",
                                                  "coder",  "smoothing", "other"};
    return stage >= 0 && stage < StageKinds ? names[stage] : "?";
}

StageRecorder::StageRecorder(Lap lap, Coefficients coefficients)
    : lap_(std::move(lap)), coefficients_(std::move(coefficients)) {
    // Room for the events of any call, so that recording allocates nothing.
    open_.reserve(8);
    events_.reserve(512);
}

StageRecorder::~StageRecorder() {
    // Matters when start() was not followed by finish(): the library would keep a pointer to a
    // destroyed observer.
    if (installed_) kavo::stageObserver = previous_;
}

void StageRecorder::begin(Stage stage) {
    // Laps before the stack changes, so the elapsed interval goes to the stage that was open until
    // now. In tables[coder[]] the begin of coder closes an interval of tables.
    lap_(open_.empty() ? OtherStage : int(open_.back()));
    open_.push_back(stage);
    events_.push_back({true, stage});
}

void StageRecorder::end(Stage stage) {
    lap_(open_.empty() ? OtherStage : int(open_.back()));
    // An end that does not match leaves the stack alone; the mark stays until the next start().
    if (open_.empty() || open_.back() != stage)
        nested_ = false;
    else
        open_.pop_back();
    events_.push_back({false, stage});
}

void StageRecorder::coefficients(const int16_t* planes, const kavo::Header& header,
                                 const int32_t* chromaFlag) {
    ++coefficientCalls_;
    // Calling an empty std::function would throw, and the callback is optional.
    if (coefficients_) coefficients_(planes, header, chromaFlag);
}

void StageRecorder::start() {
    // A second start() without finish() would otherwise save this object as its own predecessor.
    if (!installed_) previous_ = kavo::stageObserver;
    kavo::stageObserver = this;
    installed_ = true;
    // Clearing keeps the reserved capacity for the next call.
    open_.clear();
    events_.clear();
    coefficientCalls_ = 0;
    nested_ = true;
}

bool StageRecorder::finish() {
    kavo::stageObserver = previous_;
    installed_ = false;
    lap_(open_.empty() ? OtherStage : int(open_.back()));
    return nested_ && open_.empty();
}

namespace {

void add(std::vector<StageEvent>& events, Stage stage) {
    events.push_back({true, stage});
    events.push_back({false, stage});
}

}  // namespace

std::vector<StageEvent> compressEvents(int32_t levels, bool allLevels) {
    std::vector<StageEvent> events;
    add(events, Stage::Color);
    add(events, Stage::Wavelet);
    // Each pass adds six events to the first four: five levels give 10 events in one loop, 34
    // level by level.
    for (int32_t l = 0; l < (allLevels ? 1 : levels); ++l) {
        add(events, Stage::Tables);
        add(events, Stage::Coder);
        add(events, Stage::Tables);
    }
    return events;
}

std::vector<StageEvent> decompressEvents() {
    // Tables is opened by hand because the coder runs inside it.
    std::vector<StageEvent> events{{true, Stage::Tables}};
    add(events, Stage::Coder);
    events.push_back({false, Stage::Tables});
    add(events, Stage::Wavelet);
    add(events, Stage::Color);
    add(events, Stage::Smoothing);
    return events;
}

std::string describe(const std::vector<StageEvent>& events) {
    std::string text;
    bool opened = false;
    for (const StageEvent& e : events) {
        if (e.begin) {
            // A space goes only between siblings, not after an opening bracket.
            if (!text.empty() && !opened && text.back() == ']') text += ' ';
            text += stageName(int(e.stage));
            text += '[';
        } else {
            text += ']';
        }
        opened = e.begin;
    }
    return text;
}

}  // namespace bench
