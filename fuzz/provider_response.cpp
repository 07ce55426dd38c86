// The chat's tool loop fed by a provider whose response bodies are the fuzzer's bytes: the input is
// split at NUL bytes (which no JSON text holds) into the bodies of successive provider requests; a
// turn that asks for more gets a plain final answer. Each body goes through the same reading as a
// real provider's (_provider_response), then through the loop over a small vault: read tools run,
// writes become pending actions. The turn either answers with non-blank text and the answer's
// fixed members, or ends with one of the loop's own refusals, never with anything else.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "tessalin/chat/chat_agent.hpp"
#include "tessalin/chat/chat_internal.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

using namespace tessalin;

namespace {

const std::string FINAL = R"({"choices": [{"message": {"role": "assistant", "content": "Done."}}]})";

const std::set<std::string> TURN_REFUSALS = {"Provider returned an invalid response",
                                             "Provider returned an empty response",
                                             "Invalid provider tool calls"};

class ScriptedProvider : public AgentMixin {
 public:
  explicit ScriptedProvider(Store& store) : AgentMixin(store, {}) {}

  void script(std::vector<std::string_view> bodies) {
    bodies_ = std::move(bodies);
    next_ = 0;
    std::lock_guard<std::mutex> guard(lock_);
    pending_.clear();  // every input starts without earlier actions
  }

 protected:
  Json _request(const std::string&, const std::string&, const Json& payload) override {
    fuzz::require(payload.at("messages").is_array(), "the loop sends a message list");
    const std::string_view body = next_ < bodies_.size() ? bodies_[next_] : std::string_view(FINAL);
    ++next_;
    return _provider_response(body);
  }

 private:
  std::vector<std::string_view> bodies_;
  std::size_t next_ = 0;
};

Store& vault() {
  static Store store(fuzz::scratch_folder() / "vault");
  static const bool seeded = [] {
    store.ingest("Project plan", "The plan links [[Budget]] and [[People]].", "fuzz:seed");
    store.ingest("Budget", "Numbers for the plan.", "fuzz:seed");
    store.ingest("People", "Who works on the plan.", "fuzz:seed");
    return true;
  }();
  (void)seeded;
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScriptedProvider provider(vault());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> bodies;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    bodies.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  provider.script(std::move(bodies));

  Json messages = Json::array({Json{{"role", "user"}, {"content", "What is in the plan?"}}});
  try {
    const Json answer =
        provider.run_agent(messages, "fuzz", "fuzz-model", "key", "owner", Json::array());
    fuzz::require(answer.is_object(), "an answer is an object");
    const Json& content = answer.at("content");
    fuzz::require(content.is_string() &&
                      !platform::text::is_blank(content.get_ref<const std::string&>()),
                  "an answer has text");
    for (const char* name : {"sources", "activity", "actions", "ui_actions"})
      fuzz::require(answer.at(name).is_array(), "an answer's lists are lists");
    fuzz::require(answer.at("sources").size() <= MAX_SOURCES, "sources are bounded");
    fuzz::require(answer.at("activity").size() <= static_cast<std::size_t>(MAX_STEPS) *
                                                      MAX_CALLS_PER_STEP,
                  "tool calls are bounded");
  } catch (const InvalidRequest& failure) {
    fuzz::require(TURN_REFUSALS.count(failure.what()) == 1,
                  "a turn ends with one of the loop's own refusals");
  }
  return 0;
}
