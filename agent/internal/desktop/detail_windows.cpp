/*
 * Opens a window per requested target and keeps it until it is hidden. A request claims the
 * target's key on the calling thread, then queues the build onto the first thread, which makes the
 * window, binds its functions, loads the page and stores it. A detached thread gives the key back
 * after a delay, so the registry absorbs repeated clicks and does not list the open windows.
 * Queued work holds the shared state only weakly and does nothing once that state is gone.
 */
#include "agent/internal/desktop/detail_windows.h"

#include <exception>
#include <thread>
#include <utility>

#include "agent/internal/desktop/pages.h"
#include "agent/internal/desktop/web_window.h"

namespace desktop {

namespace {

constexpr char kAlreadyOpen[] = "Quorin Rededez transfer detail window already open, ignoring click";
constexpr char kOpening[] = "Quorin Rededez opening transfer detail window";
constexpr char kShown[] = "Quorin Rededez transfer detail window shown";
constexpr char kPanicked[] = "Quorin Rededez transfer detail window panicked";
constexpr char kBindFailure[] = "Quorin Rededez could not bind its transfer detail window API";

}  // namespace

std::string detailWindowKey(const DetailTarget& target) { return target.kind + ":" + target.id; }

// Test and insertion happen under one lock, so of two threads claiming the same key at once
// exactly one gets true. Calling holds first and inserting afterwards would let both through.
bool DetailWindowRegistry::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  return keys_.insert(key).second;
}

void DetailWindowRegistry::release(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

bool DetailWindowRegistry::holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

// Unreadable settings and any other stored value, an empty one included, fall through to "system".
std::string detailTheme(const base::Result<connectprefs::Preferences>& settings) {
  if (settings && (settings->theme == "light" || settings->theme == "dark")) return settings->theme;
  return "system";
}

// The target is copied into its lambda, while the engine and the services are captured by
// reference. build passes the State's own setup, which is declared before the windows map and so
// is destroyed after the windows using it.
std::vector<NamedBinding> detailWindowBindings(const DetailTarget& target, const DetailWindowServices& services) {
  const DetailWindowServices& s = services;
  connectbridge::Engine& engine = s.engine;
  return {
      {"getDetailTarget", bindFunction([target] { return target; })},
      {"getTheme", bindFunction([&engine] { return detailTheme(engine.GetPreferences()); })},
      {"listTransfers", bindFunction([&engine] { return engine.ListTransfers(); })},
      {"pauseTransfer", bindFunction([&engine](std::string id) { return engine.PauseTransfer(id); })},
      {"resumeTransfer", bindFunction([&engine](std::string id) { return engine.ResumeTransfer(id); })},
      {"cancelTransfer", bindFunction([&engine](std::string id) { return engine.CancelTransfer(id); })},
      {"setTransferSpeedLimit", bindFunction([&engine](std::string id, std::int64_t bytesPerSecond) {
         return engine.SetTransferSpeedLimit(id, bytesPerSecond);
       })},
      {"openContainingFolder", bindFunction([&s](std::string path) { return openContainingFolder(s.reveal, path); })},
  };
}

struct DetailWindows::State : std::enable_shared_from_this<State> {
  explicit State(DetailWindowsSetup setup) : setup(std::move(setup)) {}

  DetailWindowsSetup setup;
  // Shared so that the detached thread in releaseLater can still release a key after the State has
  // been destroyed.
  std::shared_ptr<DetailWindowRegistry> registry = std::make_shared<DetailWindowRegistry>();
  // First thread only.
  std::map<int, std::unique_ptr<WebWindow>> windows;
  // Windows are numbered, not stored by key, because a target can be opened again once its key is
  // released, while its first window is still up.
  int nextWindow = 0;

  void build(const DetailTarget& target, const std::string& key);
  void releaseLater(const std::string& key) const;
  void forget(int window);
};

void DetailWindows::State::build(const DetailTarget& target, const std::string& key) {
  connectlog::Logger& logger = setup.logger;
  logger.info(kOpening, {{"key", key}});
  try {
    const bool batch = target.kind == kBatchDetail;
    std::unique_ptr<WebWindow> window =
        setup.makeWindow({.title = batch ? "Batch detail - Quorin Rededez" : "Transfer detail - Quorin Rededez",
                          .width = 460,
                          .height = 580,
                          .sharesProcessWith = setup.sharesProcessWith ? setup.sharesProcessWith() : nullptr,
                          .bindFailure = kBindFailure});
    if (!window) throw std::runtime_error("the window kit made no window");
    const int id = nextWindow++;
    // Closing only hides a window of the kit; a detail window is never shown again, so it goes.
    window->onHidden([weak = weak_from_this(), dispatch = setup.dispatch, id] {
      // Queued, not done on the spot: erasing the entry destroys the window, which must not happen
      // while its own callback is running.
      dispatch([weak, id] {
        if (auto state = weak.lock()) state->forget(id);
      });
    });
    if (setup.quitShortcut) window->onQuitShortcut(setup.quitShortcut);
    // Binding comes before setHtml so that the functions exist when the page's own scripts start.
    for (const NamedBinding& binding : detailWindowBindings(target, setup.services)) window->bind(binding);
    window->setHtml(std::string(kDetailPageHtml));
    windows.emplace(id, std::move(window));
    logger.info(kShown, {{"key", key}});
    // The delay counts from here, not from the click, so a slow opening does not use it up.
    releaseLater(key);
  } catch (const std::exception& e) {
    logger.error(kPanicked, {{"key", key}, {"panic", e.what()}});
    // Released at once, without the delay, so that the next click can try again.
    registry->release(key);
  } catch (...) {
    logger.error(kPanicked, {{"key", key}, {"panic", "an unknown exception"}});
    registry->release(key);
  }
}

void DetailWindows::State::releaseLater(const std::string& key) const {
  // Captures copies and the registry, never the State, since nothing joins this thread.
  std::thread([registry = registry, key, delay = setup.absorbRepeats] {
    std::this_thread::sleep_for(delay);
    registry->release(key);
  }).detach();
}

// Erasing an unknown number does nothing, so a repeated notice for the same window is harmless.
void DetailWindows::State::forget(int window) { windows.erase(window); }

DetailWindows::DetailWindows(DetailWindowsSetup setup) : state_(std::make_shared<State>(std::move(setup))) {}

// Clears the map explicitly so that the windows end here, on the first thread, whoever else may
// hold the State at that moment.
DetailWindows::~DetailWindows() { state_->windows.clear(); }

void DetailWindows::open(const DetailTarget& target) {
  const std::string key = detailWindowKey(target);
  // Claimed before dispatching: the second click of a double click is refused even if the first
  // build has not started.
  if (!state_->registry->claim(key)) {
    state_->setup.logger.info(kAlreadyOpen, {{"key", key}});
    return;
  }
  state_->setup.dispatch([weak = std::weak_ptr<State>(state_), target, key] {
    if (auto state = weak.lock()) state->build(target, key);
  });
}

int DetailWindows::openCount() const { return static_cast<int>(state_->windows.size()); }

const DetailWindowRegistry& DetailWindows::registry() const { return *state_->registry; }

}  // namespace desktop
