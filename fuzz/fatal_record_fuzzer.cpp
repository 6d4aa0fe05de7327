// Any error text in the fatal record: the record stays one line of JSON, and its "error" member
// reads back as the text with each byte outside well-formed UTF-8 turned into U+FFFD.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.hpp"
#include "fuzz/well_formed_utf8.hpp"
#include "platform/fatal_record.hpp"
#include "platform/flags.hpp"

namespace {

void checkRecord(const std::string& errorText, const std::vector<platform::Frame>& stack) {
  const std::string record = platform::FatalRecord(errorText, 1608729530.25, stack);
  const std::string context = "the record " + platform::QuoteText(record);
  if (record.empty() || record.back() != '\n' || std::count(record.begin(), record.end(), '\n') != 1) {
    fuzz::Fail(context + " is not one line");
  }
  const auto json = nlohmann::json::parse(record.begin(), record.end() - 1, nullptr, false);
  if (json.is_discarded() || !json.is_object()) fuzz::Fail(context + " is not a JSON object");
  const auto error = json.find("error");
  if (error == json.end() || !error->is_string()) fuzz::Fail(context + " has no error text");
  if (error->get<std::string>() != fuzz::ReplaceIllFormed(errorText)) {
    fuzz::Fail(context + " reads back as " + platform::QuoteText(error->get<std::string>()));
  }
  if (json.value("level", "") != "fatal" || json.value("msg", "") != "error") fuzz::Fail(context + " lost its level");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string errorText(reinterpret_cast<const char*>(data), size);
  checkRecord(errorText, {{"farlo::ParseClientConfig", "farlo/core/config.cpp", 392}, {"main", "farlo/core/main.cpp", 25}});
  checkRecord(errorText, {});
  return 0;
}
