// Model switching, the recent-models list and the three provider wizards of the full-screen
// interface. The provider store is locked only for each read or change, never across a step.
#include <algorithm>
#include <mutex>

#include "api/providers/providers.hpp"
#include "cli/app/app.hpp"
#include "core/unicode.hpp"

namespace cli::app {

namespace {

using stores::providers::ProviderStore;

// Returns a snapshot, so callers loop over it without holding the store. With no application state
// the list is empty, and callers treat that like having no providers.
std::vector<models::Provider> all_providers(const api::ApiState& api) {
  if (!api.app) return {};
  return api.app->providers.with([](const ProviderStore& st) { return st.list(); });
}

std::optional<models::Provider> provider_by_id(const api::ApiState& api, const std::string& id) {
  if (!api.app) return std::nullopt;
  return api.app->providers.with([&](const ProviderStore& st) { return st.get_provider(id); });
}

const char* const kExampleBaseUrl = "https://api.deepseek.com/v1";

}  // namespace

std::string provider_name_from_url(std::string_view base_url) {
  std::string_view s = core::text::trim(base_url);
  size_t p = s.find("://");
  if (p != std::string_view::npos) {
    s = s.substr(p + 3);
    size_t q = s.find("://");
    if (q != std::string_view::npos) s = s.substr(0, q);
  }
  size_t cut = s.find_first_of("#/?");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  s = core::text::trim(s);
  return s.empty() ? "custom" : std::string(s);
}

std::vector<std::pair<std::string, std::string>> App::provider_list() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : all_providers(api)) out.emplace_back(p.id, p.name);
  return out;
}

// Accepts a provider id or a display name, and the first match in store order wins. It updates the
// shared config first, then the interface's own fields, the model remembered for the current mode
// and the recent list. An unknown provider changes none of these.
void App::switch_model_with(std::string_view prov, std::string_view model_id) {
  std::optional<models::Provider> found;
  for (auto& p : all_providers(api))
    if (p.id == prov || p.name == prov) {
      found = std::move(p);
      break;
    }
  if (!found) {
    system("provider `" + std::string(prov) + "` not found.");
    return;
  }
  {
    // The four fields change under one lock, so a reader holding the same mutex can't see one
    // provider's key beside another's address. The block ends the lock before any message is
    // shown.
    std::unique_lock g(config->mu);
    config->config.provider = found->name;
    config->config.model = std::string(model_id);
    // An empty key or address is stored as nullopt, which also clears the value left by the
    // previous provider.
    config->config.api_key = found->api_key.empty() ? std::nullopt : std::optional<std::string>(found->api_key);
    config->config.api_base = found->base_url.empty() ? std::nullopt : std::optional<std::string>(found->base_url);
  }
  provider = found->name;
  model = std::string(model_id);
  (mode == "plan" ? plan_model : mode == "debug" ? debug_model : build_model) = model;
  ModelPair pair{provider, model};
  // New pairs go to the front and a known pair keeps its place. Moving it to the front on each
  // switch would make cycle_recent_model bounce between two entries instead of walking the list.
  // Beyond eight, the pair at the back drops out.
  if (std::find(recent_models.begin(), recent_models.end(), pair) == recent_models.end()) {
    recent_models.insert(recent_models.begin(), pair);
    if (recent_models.size() > 8) recent_models.resize(8);
  }
  system("→ " + mode + " model: " + model + " · " + provider);
  flow = Flow{};
}

void App::cycle_recent_model(bool backwards) {
  // Works on a copy because switch_model_with can insert into recent_models while the chosen pair
  // is in use. With no recent models, the list from model_list is cycled instead.
  std::vector<ModelPair> cands = recent_models;
  if (cands.empty()) cands = model_list();
  if (cands.empty()) {
    system("no models configured — `/connect` first");
    return;
  }
  // The target stays 0 when the current pair is not in the list, so either direction then starts
  // at the first candidate.
  size_t n = cands.size(), target = 0;
  auto it = std::find(cands.begin(), cands.end(), ModelPair{provider, model});
  if (it != cands.end()) {
    size_t k = size_t(it - cands.begin());
    // Adding n before subtracting keeps the unsigned arithmetic from wrapping below zero: with n =
    // 3 and k = 0, going backwards gives (0 + 3 - 1) % 3 = 2.
    target = backwards ? (k + n - 1) % n : (k + 1) % n;
  }
  ModelPair t = cands[target];
  switch_model_with(t.first, t.second);
}

void App::start_connect() {
  // The empty key marks the custom entry; wizard_pick tests for it to choose between asking for an
  // address and asking for a known provider's key.
  Pick pick = {{"", "custom"}};
  for (auto& p : provider_list()) pick.push_back(std::move(p));
  system("Connect a provider — pick one, or `custom` to add a new endpoint.");
  flow = Flow{};
  flow.step = Flow::Step::ConnectPick;
  flow.choices = std::move(pick);
  open_overlay(Overlay::Wizard);
}

void App::start_add_model() {
  Pick pick = provider_list();
  if (pick.empty()) {
    system("No providers — `/connect` first.");
    return;
  }
  system("Add a model — pick a provider.");
  flow = Flow{};
  flow.step = Flow::Step::AddModelPick;
  flow.choices = std::move(pick);
  open_overlay(Overlay::Wizard);
}

void App::start_remove_model() {
  Pick pick = provider_list();
  if (pick.empty()) {
    system("No providers — `/connect` first.");
    return;
  }
  system("Remove a model — pick a provider.");
  flow = Flow{};
  flow.step = Flow::Step::RemoveModelPick;
  flow.choices = std::move(pick);
  open_overlay(Overlay::Wizard);
}

// Handles a choice from the current list and sets up the next step. An index past the end, or a
// call while the flow expects text, is ignored and leaves the flow as it is.
void App::wizard_pick(size_t index) {
  if (!flow.expects_pick() || index >= flow.choices.size()) return;
  // Key and label are copied out because the branches below replace `flow`, and its choices go
  // with it.
  auto [key, label] = flow.choices[index];
  switch (flow.step) {
    case Flow::Step::ConnectPick:
      if (key.empty()) {
        system(std::string("Enter the API base URL (e.g. ") + kExampleBaseUrl + ") — empty to cancel.");
        flow = Flow{};
        flow.step = Flow::Step::ConnectBaseUrl;
      } else {
        // Reads the provider again, since the store may have changed after the list was built. If
        // it is gone, the label from the list serves as its name and the address stays empty.
        auto p = provider_by_id(api, key);
        std::string name = p ? p->name : label;
        system("Enter the API key for `" + name + "` — empty to cancel.");
        flow = Flow{};
        flow.step = Flow::Step::ProviderKey;
        // The id is what the later store update uses; the name serves only the messages.
        flow.id = key;
        flow.name = name;
        flow.base_url = p ? p->base_url : "";
      }
      break;
    case Flow::Step::AddModelPick:
      system("Enter the model id for `" + label + "` (e.g. deepseek-chat) — empty to cancel:");
      flow = Flow{};
      flow.step = Flow::Step::AddModelId;
      flow.id = key;
      flow.name = label;
      break;
    case Flow::Step::RemoveModelPick: {
      auto p = provider_by_id(api, key);
      Pick models;
      // Each model id is both key and label, so the next pick receives the id as its key. A
      // provider that is gone or has no models ends the wizard here.
      if (p)
        for (const auto& m : p->models) models.emplace_back(m.id, m.id);
      if (models.empty()) {
        system("`" + label + "` has no models to remove.");
        flow = Flow{};
        return;
      }
      system("Pick a model to remove.");
      flow = Flow{};
      flow.step = Flow::Step::RemoveModelChoose;
      flow.id = key;
      flow.name = label;
      flow.choices = std::move(models);
      // This branch leads to another list, so it opens the overlay again; the other branches lead
      // to typed text.
      open_overlay(Overlay::Wizard);
      break;
    }
    case Flow::Step::RemoveModelChoose: {
      system("Remove `" + key + "` from `" + flow.name + "`? (y/n)");
      // The next flow is built separately because the provider id and name still have to be read
      // from the current one.
      Flow next;
      next.step = Flow::Step::RemoveModelConfirm;
      next.id = flow.id;
      next.name = flow.name;
      next.model = key;
      flow = std::move(next);
      break;
    }
    default: break;
  }
}

void App::wizard_text(const std::string& line) {
  // The state is taken out and the flow cleared before anything else, so each return ends the
  // wizard unless a branch sets a new step. Only the address step does that, which means a
  // cancelled or failed step leaves nothing pending.
  Flow f = std::move(flow);
  flow = Flow{};
  auto cancelled = [&] { system("Cancelled."); };
  switch (f.step) {
    case Flow::Step::ConnectBaseUrl:
      if (line.empty()) return cancelled();
      flow.step = Flow::Step::ConnectKey;
      flow.base_url = line;
      return;
    case Flow::Step::ConnectKey: {
      if (line.empty()) return cancelled();
      // The provider name comes from the address typed in the previous step, so the user is not
      // asked for one.
      std::string name = provider_name_from_url(f.base_url);
      if (!api.app) {
        system("the provider store is not available in this process");
        return;
      }
      api.app->providers.with([&](ProviderStore& st) { st.create_provider(name, f.base_url, line); });
      system("→ provider `" + name + "` added (" + f.base_url + "). Add models with `/model +`.");
      return;
    }
    case Flow::Step::ProviderKey: {
      if (line.empty()) return cancelled();
      // The `&&` skips the store call when there is no application state, and that case then gives
      // the same "not found" message as a failed update.
      bool ok = api.app && api.app->providers.with([&](ProviderStore& st) {
        return st.update_provider(f.id, {{"api_key", core::json::Json(line)}}).has_value();
      });
      if (!ok) system("provider `" + f.name + "` not found.");
      else system("→ API key saved for `" + f.name + "`.");
      return;
    }
    case Flow::Step::AddModelId: {
      if (line.empty()) return cancelled();
      bool ok = api.app && api.app->providers.with(
                               [&](ProviderStore& st) { return st.add_model(f.id, line, "").has_value(); });
      if (!ok) system("provider `" + f.name + "` not found.");
      else system("→ model `" + line + "` added to `" + f.name + "`.");
      return;
    }
    case Flow::Step::RemoveModelConfirm: {
      std::string a = line;
      // Only ASCII letters are lowered, so "Y" and "YES" confirm. Anything else, an empty line
      // included, cancels.
      for (char& c : a)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (a != "y" && a != "yes") return cancelled();
      bool ok = api.app && api.app->providers.with(
                               [&](ProviderStore& st) { return st.remove_model(f.id, f.model).has_value(); });
      if (!ok) {
        system("provider `" + f.name + "` not found.");
        return;
      }
      // Reached only when `ok` is true, which implies that `api.app` is set. It also runs after
      // `with` has returned, so the provider lock of the removal is no longer held.
      api::providers::repoint_staff_models(*api.app);
      system("→ model `" + f.model + "` removed from `" + f.name + "`.");
      return;
    }
    // This step is entered from start_rename rather than from a pick, and it changes only the
    // session title.
    case Flow::Step::Rename:
      if (line.empty()) return cancelled();
      title = line;
      system("→ session renamed to `" + line + "`.");
      return;
    default:
      // A line typed while a pick step waits ends the wizard silently.
      return;
  }
}

}  // namespace cli::app
