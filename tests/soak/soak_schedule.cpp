// The soak's schedule: the chaos actions that a seed draws, and their names.
#include "tests/soak/soak_run.h"

#include "sim/pattern.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace soak {

// ---- The schedule -----------------------------------------------------------

// How often each comes, out of the sum.
constexpr int kActionWeights[kActionKinds] = {6, 6, 5, 5, 6, 4, 3, 3, 2, 3, 3, 4, 4, 4, 1};

// The whole schedule is drawn before the run from the seed alone, so that
// the same seed gives the same actions in the same order with the same
// arguments. (mt19937 is the same everywhere; its raw output is used, not
// the library's distributions, which differ between implementations.)
std::vector<Action> MakeSchedule(const Options& options)
{
    std::mt19937 random(options.seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    int weightSum = 0;
    for (int w : kActionWeights)
        weightSum += w;
    std::vector<Action> schedule;
    unsigned at = 1000;
    long lastLongDelay = -1000000;
    const unsigned endMs = options.seconds * 1000;
    while (true) {
        at += 300 + below(1700);
        if (at >= endMs)
            break;
        int pick = static_cast<int>(below(static_cast<unsigned>(weightSum)));
        int kind = 0;
        while (pick >= kActionWeights[kind])
            pick -= kActionWeights[kind++];
        Action action{at, static_cast<ActionKind>(kind), static_cast<int>(below(options.workers)), 1 + below(5), 0};
        switch (action.kind) {
        case kFaultShortN:
            action.param = below(5);
            break;
        case kFaultDelay:
            // Now and then one near the lock's 20 s time-out, at most one a
            // minute; otherwise short to medium ones.
            if (below(5) == 0 && static_cast<long>(at) - lastLongDelay >= 60000) {
                action.param = 18000 + below(1900);
                action.count = 1;
                lastLongDelay = at;
            } else {
                action.param = 10 + below(3000);
                action.count = 1 + below(2);
            }
            break;
        case kUnplug:
            action.param = 100 + below(2900);
            break;
        case kReloadAction:
            action.param = below(500);
            break;
        case kSetPorts:
            action.param = random() & 0xFFFFFFu;
            break;
        default:
            break;
        }
        schedule.push_back(action);
    }
    return schedule;
}

std::string Describe(const Action& action)
{
    char text[160];
    std::snprintf(text, sizeof(text), "%s worker=%d count=%lu param=%lu", kActionNames[action.kind], action.worker,
                  action.count, action.param);
    return text;
}

}  // namespace soak
