/*
 * Lets tests call D-Bus services through child processes and read the answers. gdbusCall runs the
 * command and trims its output, getProperty builds on it, and the readers parse the printed text
 * into a GVariant and copy the values out. Text that does not parse is recorded as a test failure
 * and gives an empty result, so the test carries on to its own checks.
 */
#include "agent/internal/desktop/testing/dbus_tools.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace desktop::testing {
namespace {

// The fallback is a relative path, so without the environment variable the scripts are looked up
// from the test's working directory.
std::string stubFolder() {
  const char* folder = std::getenv("TAMLO_DESKTOP_STUBS");
  return folder != nullptr ? folder : "agent/internal/desktop/testing";
}

// Parses gdbus's output; the caller unrefs.
GVariant* parse(const std::string& printed) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, printed.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    ADD_FAILURE() << "gdbus printed what GVariant cannot read: " << printed << ": " << error->message;
    g_error_free(error);
  }
  return value;
}

// Consumes the caller's reference and returns one the caller must unref. Null passes through, so
// the result of a failed parse can be handed straight in.
GVariant* unboxed(GVariant* value) {
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}

}  // namespace

CommandResult gdbusCall(const std::vector<std::string>& arguments) {
  // gdbus gets 10 seconds for the reply and the process 20, so a silent service normally shows up
  // as gdbus's own error, not as status -1.
  std::vector<std::string> all = {"call", "--session", "--timeout", "10"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  testsupport::ChildProcess gdbus("/usr/bin/gdbus", all);
  CommandResult result;
  result.status = gdbus.wait(std::chrono::seconds(20)).value_or(-1);
  result.out = gdbus.output();
  result.err = gdbus.errors();
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) result.out.pop_back();
  return result;
}

CommandResult getProperty(const std::string& bus, const std::string& path, const std::string& interface,
                          const std::string& name) {
  CommandResult result = gdbusCall(
      {"--dest", bus, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get", interface, name});
  // "(<'text'>,)" → "'text'"
  if (result.status == 0 && result.out.starts_with("(<") && result.out.ends_with(">,)")) {
    // Drops two characters in front and three behind: "(<'text'>,)" has 11 characters, so the 6
    // from index 2 are kept.
    result.out = result.out.substr(2, result.out.size() - 5);
  }
  return result;
}

std::string stringIn(const std::string& printed) {
  GVariant* value = unboxed(parse(printed));
  if (value == nullptr) return {};
  std::string text =
      g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(value, nullptr)
          : "";
  g_variant_unref(value);
  return text;
}

std::vector<std::string> stringsIn(const std::string& printed) {
  std::vector<std::string> strings;
  GVariant* value = unboxed(parse(printed));
  if (value == nullptr) return strings;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) strings.emplace_back(text);
  } else {
    // A value of the wrong type fails the test here, whereas stringIn quietly returns an empty
    // string for one.
    ADD_FAILURE() << "not an array of strings: " << printed;
  }
  g_variant_unref(value);
  return strings;
}

std::vector<MenuEntry> menuEntriesIn(const std::string& printed) {
  std::vector<MenuEntry> entries;
  GVariant* answer = parse(printed);
  if (answer == nullptr) return entries;
  // (u (ia{sv}av)): the revision, then the root item whose children are the menu's items.
  GVariant* root = g_variant_get_child_value(answer, 1);
  // An item is (id, properties, children), so index 2 is the array of children.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = unboxed(g_variant_get_child_value(children, i));
    MenuEntry entry;
    GVariant* properties = nullptr;
    // `properties` comes back as a new reference, released below; the null skips the item's own
    // children, so submenus are not read.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* text = nullptr;
    // "&s" borrows the text from `properties`, so it is copied into the entry before the unref. A
    // missing key leaves the entry's default.
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(answer);
  return entries;
}

StubService::StubService(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {stubFolder() + "/" + script};
  all.insert(all.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<testsupport::ChildProcess>("/usr/bin/python3", all);
  // A script that does not get ready is reported with its error output, but construction still
  // completes, so process() can be called either way.
  if (!process_->waitForOutput("ready", std::chrono::seconds(20))) {
    ADD_FAILURE() << script << " did not start: " << process_->errors();
  }
}

}  // namespace desktop::testing
