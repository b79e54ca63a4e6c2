// The stages of the library's own compress and decompress calls, as the
// pipelines report them to a stage observer: every interval of a call goes
// to the innermost stage open during it, or to "other" (header, program,
// allocation) outside every stage, so that the intervals add up to the call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pipeline.h"

namespace bench {

// The stages in the order of their names; Other is the rest of a call.
constexpr int StageKinds = 6;
constexpr int OtherStage = 5;
const char* stageName(int stage);  // colour, wavelet, tables, coder, smoothing, other

struct StageEvent {
    bool begin;
    kavo::Stage stage;
    bool operator==(const StageEvent&) const = default;
};

// Records the stage events of the calls this thread makes between start()
// and finish(), and calls lap(stage) at each event and at finish() with the
// stage of the interval that the event closes.
class StageRecorder : public kavo::StageObserver {
public:
    using Lap = std::function<void(int stage)>;
    using Coefficients = std::function<void(const int16_t*, const kavo::Header&, const int32_t*)>;
    explicit StageRecorder(Lap lap, Coefficients coefficients = {});
    ~StageRecorder() override;
    StageRecorder(const StageRecorder&) = delete;
    StageRecorder& operator=(const StageRecorder&) = delete;

    void begin(kavo::Stage stage) override;
    void end(kavo::Stage stage) override;
    void coefficients(const int16_t* planes, const kavo::Header& header,
                      const int32_t* chromaFlag) override;

    // Before a call: observes this thread's calls, the events of the last
    // call forgotten.
    void start();
    // After it: observes them no longer, and laps the call's last interval.
    // False when the stages did not nest (an end without its begin, or a
    // stage left open).
    bool finish();
    const std::vector<StageEvent>& events() const { return events_; }
    int coefficientCalls() const { return coefficientCalls_; }

private:
    Lap lap_;
    Coefficients coefficients_;
    kavo::StageObserver* previous_ = nullptr;
    bool installed_ = false;
    std::vector<kavo::Stage> open_;
    std::vector<StageEvent> events_;
    int coefficientCalls_ = 0;
    bool nested_ = true;
};

// The events a call is expected to give, for the checks: compress with
// room for every block's worst case (all levels in one loop) or not (level
// by level), and a full decompress.
std::vector<StageEvent> compressEvents(int32_t levels, bool allLevels);
std::vector<StageEvent> decompressEvents();

// The events as text, e.g. "colour[] wavelet[] tables[coder[]]".
std::string describe(const std::vector<StageEvent>& events);

}  // namespace bench
