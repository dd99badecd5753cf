// Workflow documents: the workflow record with its run limits, delivery targets, nodes, edges
// and node interactions, the published version that wraps a copy of it, and the two graph
// queries a run needs (where it enters, where it goes after a node).
//
// Reading is lenient about unknown keys (skipped and lost on the next write) and strict
// about everything else: "missing field", "duplicate field", "invalid type" and, for the
// array form of a record, "invalid length". Writing always emits every key in the order of
// the record's table, so one document written twice gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace workflows {

using core::json::Json;

struct NodeInteraction {
  std::string id;
  std::string kind;
  std::string label;
  Json config;  // null when not given
  bool enabled = true;

  static core::Result<NodeInteraction> from_json(const Json& v);
  Json to_json() const;
};

struct Node {
  std::string id;
  std::string kind;
  std::string label;
  std::vector<std::string> routes;  // also read from `outputs`
  Json extra;                       // the kind's settings; null when not given
  std::vector<NodeInteraction> interactions;

  static core::Result<Node> from_json(const Json& v);
  Json to_json() const;
  // The member `key` of `extra`; nullptr when absent or when `extra` is not an object.
  const Json* setting(std::string_view key) const;
};

struct Edge {
  std::string from;
  std::string to;
  std::string route;

  static core::Result<Edge> from_json(const Json& v);
  Json to_json() const;
};

struct Budget {
  double max_cost = 0;
  uint64_t max_steps = 100;  // a `budget` object without the key reads 100

  static core::Result<Budget> from_json(const Json& v);
  Json to_json() const;
};

struct Meta {
  std::string data_path;
  std::string log_path;
  std::vector<std::string> deliver_to;  // also read from `outputs`
  bool system = false;
  std::string group;
  std::string group_title;
  std::string trigger;
  std::string routine;
  std::string routine_title;

  static core::Result<Meta> from_json(const Json& v);
  Json to_json() const;
};

struct Workflow {
  std::string id;
  std::string name;
  std::string description;
  bool active = false;
  bool disabled = false;
  std::string timezone;
  Budget budget{0, 0};  // a document without `budget` reads max_steps 0
  std::string guard_profile;
  Meta meta;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<std::string> requires_;  // the key `requires`

  // From a parsed value (no position in the message).
  static core::Result<Workflow> from_json(const Json& v);
  // From JSON text; a failure ends with " at line L column C".
  static core::Result<Workflow> from_text(std::string_view text);
  // From a request body: the message names the failing element ("nodes[2].kind: ") before
  // the reader's message and its position; api::unfit_body answers it as 422. Text that is
  // not JSON fails with the parser's message alone.
  static core::Result<Workflow> from_body(std::string_view text);

  Json to_json() const;
  std::string to_pretty() const;

  // The node that ends a run entering for `trigger_kind` with `payload`; nullptr when no
  // start node qualifies.
  const Node* start_node(std::string_view trigger_kind, const Json& payload) const;
  // The nodes that follow `node_id` once it answered `route` (the "done" edges when no edge
  // has that route), in edge order, repeated targets kept.
  std::vector<const Node*> next_nodes(std::string_view node_id, std::string_view route) const;
  const Node* find_node(std::string_view id) const;
};

struct Published {
  std::string version;
  std::string published_at;
  Workflow doc;

  static core::Result<Published> from_json(const Json& v);
  static core::Result<Published> from_text(std::string_view text);
  Json to_json() const;
  std::string to_pretty() const;
};

}  // namespace workflows
