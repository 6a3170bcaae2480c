#include "agent/internal/desktop/binding_script.h"

#include "agent/internal/base/json.h"

namespace desktop {

std::string bindingScript(std::string_view name, std::string_view channel) {
  // JSON string literals are JavaScript string literals, so the name and channel need no other
  // quoting. The channel is looked up once, at document start, before the page's own scripts run.
  std::string script = "(() => {\n  const name = ";
  base::json::appendString(script, name);
  script += ";\n  const channel = window.webkit.messageHandlers[";
  base::json::appendString(script, channel);
  script += R"js(];
  window[name] = async (...args) => {
    let answer;
    try {
      const texts = args.map((arg) => JSON.stringify(arg) ?? "null");
      answer = JSON.parse(await channel.postMessage({ name, args: texts }));
    } catch (e) {
      throw String(e instanceof Error ? e.message : e);
    }
    if (answer.ok) return answer.value;
    throw answer.error;
  };
})();
)js";
  return script;
}

std::string answerEnvelope(const CallOutcome& outcome) {
  if (outcome) return "{\"ok\":true,\"value\":" + *outcome + "}";
  std::string envelope = "{\"ok\":false,\"error\":";
  base::json::appendString(envelope, outcome.error());
  envelope += "}";
  return envelope;
}

}  // namespace desktop
