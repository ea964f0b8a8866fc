// Parsing the JSON text of a message (what `qelta ... set` and Config.from_json do) against the
// number of members in the text: the guided parser must grow in proportion to the text, where
// the general parser that keeps members in written order grows with its square.
//
// range(0) is the number of members, each a distinct short name with the value 0, 9 bytes or
// less, so that 80,000 of them stay under the 1 MiB a message may take.
#include "message_json.h"
#include "message_json_parser.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

using namespace pelkqelta::protocol;

namespace {

// `prefix`, `count` members "<hex>": 0 separated by commas, then `suffix`.
std::string members_text(const std::string& prefix, int64_t count, const std::string& suffix) {
    std::string text = prefix;
    char member[32];
    for (int64_t i = 0; i < count; ++i) {
        std::snprintf(member, sizeof member, "%s\"%llx\":0", i == 0 ? "" : ",",
                      static_cast<unsigned long long>(i));
        text += member;
    }
    return text + suffix;
}

// Parses `text` as a configuration; every text here is refused, after parsing all of it or at
// its first unknown member.
void parse_config(benchmark::State& state, const std::string& text) {
    if (text.size() > max_message_json_bytes) {
        state.SkipWithError("the text is over the limit");
        return;
    }
    for (auto _ : state) {
        try {
            Config config;
            read_message(parse_message_json(text, message_type<Config>()), config);
        } catch (const InputError& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The members inside an object where the structure has a boolean: every byte is parsed, and
// the object is refused by its type at the end. The slowest text the guided parser is given.
void BM_GuidedParse_MembersOfAnObjectWhereNoneBelongs(benchmark::State& state) {
    parse_config(state, members_text("{\"f2\":{", state.range(0), "}}"));
}

// Unknown members at the top: refused at the first.
void BM_GuidedParse_UnknownMembers(benchmark::State& state) {
    parse_config(state, members_text("{", state.range(0), "}"));
}

// One known member written again and again: the last is kept.
void BM_GuidedParse_OneMemberRepeated(benchmark::State& state) {
    std::string text = "{\"f1\":0";
    for (int64_t i = 1; i < state.range(0); ++i)
        text += ",\"f1\":0";
    parse_config(state, text + "}");
}

// The general parser, for comparison: it keeps every unknown member before any is refused.
void BM_GeneralParse_UnknownMembers(benchmark::State& state) {
    const std::string text = members_text("{", state.range(0), "}");
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_json_text(text).size());
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_GuidedParse_MembersOfAnObjectWhereNoneBelongs)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_GuidedParse_UnknownMembers)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuidedParse_OneMemberRepeated)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_GeneralParse_UnknownMembers)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

BENCHMARK_MAIN();
