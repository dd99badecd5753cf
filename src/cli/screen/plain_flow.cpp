// The numbered question-and-answer flows of the plain fallback screen and the model switch.
// Every misunderstanding ends a flow with "Cancelled." or a "No such … number." line; a
// change the provider store refuses is shown with the store's reason, never as a success.
#include <mutex>

#include "api/providers/providers.hpp"
#include "app_state/app_state.hpp"
#include "cli/app/app.hpp"
#include "cli/screen/plain.hpp"
#include "cli/style.hpp"
#include "core/unicode.hpp"

namespace cli::screen {

namespace {

using stores::providers::ProviderStore;

const char* const kExampleBaseUrl = "https://api.example.com/v1";

// The 0-based index of a valid answer for a list of `count`; otherwise the ending line is
// appended and the flow is over.
std::optional<size_t> pick(Screen& s, const std::string& answer, size_t count, const char* out_of_range) {
  auto n = style::read_decimal(answer);
  if (!n) {
    system(s, "Cancelled.");
    return std::nullopt;
  }
  // Users count from 1, so with three entries "3" becomes index 2. "0" is refused here, before the
  // subtraction, and so is anything above `count`; a text that is not a number has already
  // cancelled the flow.
  if (*n < 1 || *n > count) {
    system(s, out_of_range);
    return std::nullopt;
  }
  return size_t(*n - 1);
}

const char* const kNoProvider = "No such provider number.";
const char* const kNoModel = "No such model number.";

std::string not_found(const std::string& name) { return "provider `" + name + "` not found."; }

}  // namespace

// Makes the picked model current for the active mode. The id is also stored in that mode's own
// slot, which is where set_mode finds it when the user returns to the mode.
void switch_model(Context& ctx, Screen& s, const ModelPair& pair) {
  const std::string& id = pair.second;
  if (!ctx.api.app) {
    system(s, "model `" + id + "` not found.");
    return;
  }
  ctx.api.app->providers.with([&](const ProviderStore& st) {
    std::optional<models::Provider> found;
    for (const auto& p : st.list()) {
      for (const auto& m : p.models)
        if (m.id == id) {
          found = p;
          break;
        }
      // The inner break leaves only the loop over models, so the outer loop needs its own exit.
      if (found) break;
    }
    if (!found) {
      system(s, "model `" + id + "` not found.");
      return;
    }
    {
      // Provider, model, address and key are replaced under one lock, so a reply worker that takes
      // its snapshot now cannot get a mixture. A reply already streaming keeps the copy it started
      // with.
      std::unique_lock g(ctx.config->mu);
      ctx.config->config.provider = found->name;
      ctx.config->config.model = id;
      ctx.config->config.api_base = found->base_url.empty() ? std::nullopt : std::optional(found->base_url);
      ctx.config->config.api_key = found->api_key.empty() ? std::nullopt : std::optional(found->api_key);
    }
    (s.mode == "debug" ? s.debug_model : s.mode == "plan" ? s.plan_model : s.build_model) = id;
    s.model = id;
    system(s, "→ " + s.mode + " model: " + id + " · " + found->name);
  });
}

// Takes one answer and moves the flow on by one step. A step that continues must set the next
// state and copy forward every field that later steps read.
void advance_flow(Context& ctx, Screen& s, const std::string& answer) {
  // The flow is taken out and reset before the answer is looked at, so each plain return below
  // ends it. A branch that returned early by mistake would cancel the dialogue rather than repeat
  // the question.
  Flow f = std::move(s.flow);
  s.flow = Flow{};
  s.dirty = true;
  auto* app = ctx.api.app.get();
  switch (f.state) {
    case Flow::State::None: return;
    case Flow::State::PickModel: {
      auto i = pick(s, answer, f.models.size(), kNoModel);
      if (i) switch_model(ctx, s, f.models[*i]);
      return;
    }
    case Flow::State::Connect: {
      // add_number is one more than the number of providers, so the extra entry counts as a valid
      // answer.
      auto i = pick(s, answer, f.add_number, kNoProvider);
      if (!i) return;
      s.flow.state = Flow::State::BaseUrl;
      // With two providers add_number is 3: answer "3" gives index 2 and means a new provider,
      // while "2" gives index 1 and reads the second pair. The test must come first, since index 2
      // lies past the end of the list.
      if (*i + 1 == f.add_number) {
        system(s, std::string("Enter the base URL (e.g. ") + kExampleBaseUrl + ") — empty to cancel:");
      } else {
        system(s, "Reconfiguring `" + f.providers[*i].second + "` — enter the base URL (empty to cancel):");
        s.flow.provider_id = f.providers[*i].first;
        s.flow.provider_name = f.providers[*i].second;
      }
      return;
    }
    case Flow::State::BaseUrl:
      if (answer.empty()) return system(s, "Cancelled.");
      system(s, "Now enter the API key (empty to cancel):");
      s.flow.state = Flow::State::ApiKey;
      // The id stays unset for a new provider. That is the only sign by which the ApiKey step
      // tells adding from reconfiguring, so it has to be carried along even when empty.
      s.flow.provider_id = f.provider_id;
      s.flow.provider_name = f.provider_name;
      s.flow.base_url = answer;
      return;
    case Flow::State::ApiKey: {
      if (answer.empty()) return system(s, "Cancelled.");
      if (!app) return system(s, "the provider store is not available in this process");
      if (!f.provider_id) {
        // The user is never asked for a name; a new provider takes one derived from the base URL.
        std::string name = app::provider_name_from_url(f.base_url);
        app->providers.with([&](ProviderStore& st) { st.create_provider(name, f.base_url, answer); });
        system(s, "→ provider `" + name + "` added (" + f.base_url + "). Add models with `/model +`.");
        return;
      }
      // Nothing is stored until both answers are in, so cancelling at the key leaves the old
      // address in place. Only these two fields are passed to the update.
      auto updated = app->providers.with([&](ProviderStore& st) {
        return st.update_provider(*f.provider_id, {{"base_url", core::json::Json(f.base_url)},
                                                   {"api_key", core::json::Json(answer)}});
      });
      if (!updated) return system(s, not_found(f.provider_name));
      system(s, "→ provider `" + updated->name + "` updated.");
      return;
    }
    case Flow::State::AddModelProvider: {
      auto i = pick(s, answer, f.providers.size(), kNoProvider);
      if (!i) return;
      system(s, "Enter the model id for `" + f.providers[*i].second + "` (e.g. gpt-4o) — empty to cancel:");
      s.flow.state = Flow::State::AddModelId;
      s.flow.provider_id = f.providers[*i].first;
      s.flow.provider_name = f.providers[*i].second;
      return;
    }
    case Flow::State::AddModelId: {
      if (answer.empty()) return system(s, "Cancelled.");
      // provider_id is set here, because AddModelProvider is the step that leads to this state. A
      // missing application state and a refusal by the store both end in the message below.
      bool ok = app && app->providers.with(
                           [&](ProviderStore& st) { return st.add_model(*f.provider_id, answer, "").has_value(); });
      if (!ok) return system(s, not_found(f.provider_name));
      system(s, "→ model `" + answer + "` added to `" + f.provider_name + "`.");
      return;
    }
    case Flow::State::RemoveModelProvider: {
      auto i = pick(s, answer, f.providers.size(), kNoProvider);
      if (!i) return;
      // The names refer to the local `f`, not to s.flow, so they stay valid while the next step is
      // filled in.
      const auto& [id, name] = f.providers[*i];
      std::vector<std::string> ids;
      if (app) {
        if (auto p = app->providers.with([&](const ProviderStore& st) { return st.get_provider(id); }))
          for (const auto& m : p->models) ids.push_back(m.id);
      }
      // The list is empty when the provider has no models, when it has vanished since the question
      // was asked, or when there is no application state.
      if (ids.empty()) return system(s, "`" + name + "` has no models to remove.");
      std::string text = "Pick a model to remove (number, then Enter):";
      for (size_t k = 0; k < ids.size(); ++k) text += "\n  " + std::to_string(k + 1) + ".  " + ids[k];
      text += "\n\nAnything else cancels.";
      system(s, text);
      s.flow.state = Flow::State::RemoveModelPick;
      s.flow.provider_id = id;
      s.flow.provider_name = name;
      // The ids are kept exactly as printed, so the number typed next refers to the list the user
      // saw even if the store changes meanwhile.
      s.flow.model_ids = std::move(ids);
      return;
    }
    case Flow::State::RemoveModelPick: {
      auto i = pick(s, answer, f.model_ids.size(), kNoModel);
      if (!i) return;
      system(s, "Remove `" + f.model_ids[*i] + "` from `" + f.provider_name + "`? (y/n)");
      s.flow.state = Flow::State::RemoveModelConfirm;
      s.flow.provider_id = f.provider_id;
      s.flow.provider_name = f.provider_name;
      s.flow.model_id = f.model_ids[*i];
      return;
    }
    case Flow::State::RemoveModelConfirm: {
      std::string a = core::text::ascii_lower(answer);
      // Only "y" or "yes" in either case removes the model; an empty answer cancels like any
      // other.
      if (a != "y" && a != "yes") return system(s, "Cancelled.");
      bool ok = app && app->providers.with([&](ProviderStore& st) {
        return st.remove_model(*f.provider_id, f.model_id).has_value();
      });
      if (!ok) return system(s, not_found(f.provider_name));
      // This runs only once the store has accepted the removal, so it works on a store that no
      // longer lists the model.
      api::providers::repoint_staff_models(*app);
      system(s, "→ model `" + f.model_id + "` removed from `" + f.provider_name + "`.");
      return;
    }
    case Flow::State::Rename: {
      // Surrounding white space is dropped first, so a title of blanks cancels just like an empty
      // answer.
      std::string t(core::text::trim(answer));
      if (t.empty()) return system(s, "Cancelled.");
      s.title = t;
      system(s, "→ session renamed to `" + t + "`.");
      return;
    }
  }
}

}  // namespace cli::screen
