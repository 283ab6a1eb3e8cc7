#include <string>

#include "common/layout/listener_id.h"
#include "vesk/sending/receipt_text.h"
#include "vesk/sending/send_message.h"
#include "vesk/tools/tools.h"

namespace tandrel {

mcp::ToolResult send_tool(const JsonValue& arguments, const Caller& caller) {
  const std::string to = arguments.at("to").get<std::string>();
  const std::string text = arguments.at("text").get<std::string>();
  if (const auto refusal = listener_id_refusal(to, platform::native_file_name_rules())) {
    return tool_refusal("send", "not a listener id: \"" + to + "\": " + *refusal);
  }
  // Outside a session, and before its listener has claimed an id, a message
  // goes without a sender, as from `vesk send` without --from.
  const UnknownRecipient unknown = arguments.value("queue", false) ? UnknownRecipient::queue : UnknownRecipient::refuse;
  const SendOutcome outcome = send_message(to, own_id(caller).value_or(std::string()), text, std::nullopt, unknown);
  const ReceiptText receipt = receipt_text(to, outcome);
  if (outcome.unknown_recipient) {
    return {receipt.text + " To queue it all the same, for a session that starts later under that id: send again "
                           "with queue: true.",
            true, nullptr};
  }
  return {receipt.text, receipt.kind != ReceiptText::Kind::delivered, nullptr};
}

}  // namespace tandrel
