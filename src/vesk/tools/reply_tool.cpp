#include <string>

#include "vesk/sending/receipt_text.h"
#include "vesk/sending/reply.h"
#include "vesk/tools/tools.h"

namespace tandrel {

mcp::ToolResult reply_tool(const JsonValue& arguments, const Caller& caller) {
  const std::string msg_id = arguments.at("id").get<std::string>();
  const std::string text = arguments.at("text").get<std::string>();
  // Without an id of its own the answer goes without a sender, as from
  // `vesk reply` without --from outside a session.
  const ReplyOutcome outcome = reply_to_message(msg_id, own_id(caller).value_or(std::string()), text);
  if (outcome.refused) return tool_refusal("reply", "not sent: " + outcome.refused->text);
  const ReceiptText receipt = receipt_text(outcome.to, outcome.sent);
  return {receipt.text, receipt.kind != ReceiptText::Kind::delivered, nullptr};
}

}  // namespace tandrel
