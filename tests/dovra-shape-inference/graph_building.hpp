// Builds small graphs with named values and nested bodies for the driver's
// control-flow tests: values are declared or left undeclared as a loader
// leaves them, and bodies refer to enclosing values by name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::shape_inference::testing {

class GraphBuilder {
 public:
  ir::Graph g;

  // A value whose type the model declares.
  ir::ValueId declared(const std::string& name, ir::DataType t, std::vector<ir::Dim> dims) {
    ir::ValueId id = g.add_value(t, std::move(dims));
    g.value_mut(id).name = name;
    names_[name] = id;
    return id;
  }
  // A value whose type the model leaves open (node outputs, free values).
  ir::ValueId open(const std::string& name) {
    ir::ValueId id = declared(name, ir::DataType::Undefined, {});
    g.mark_dtype_unknown(id);
    g.mark_shape_unknown(id);
    return id;
  }
  ir::ValueId input(const std::string& name, ir::DataType t, std::vector<ir::Dim> dims) {
    ir::ValueId id = declared(name, t, std::move(dims));
    g.add_input(id);
    return id;
  }
  ir::ValueId open_input(const std::string& name) {
    ir::ValueId id = open(name);
    g.add_input(id);
    return id;
  }
  void output(const std::string& name) { g.add_output(id(name)); }

  // The value of that name, made open on first mention; "" is an empty slot.
  ir::ValueId id(const std::string& name) {
    auto it = names_.find(name);
    return it != names_.end() ? it->second : open(name);
  }
  bool has(const std::string& name) const { return names_.contains(name); }

  ir::NodeId node(std::string op, const std::vector<std::string>& in, const std::vector<std::string>& out,
                  std::map<std::string, ir::AttributeValue> attrs = {}, std::string domain = "") {
    ir::Node n;
    n.op_type = std::move(op);
    n.domain = std::move(domain);
    n.attributes = std::move(attrs);
    for (const std::string& s : in) n.inputs.push_back(s.empty() ? std::nullopt : std::optional(id(s)));
    for (const std::string& s : out) n.outputs.push_back(id(s));
    return g.add_node(std::move(n));
  }
  void body(ir::NodeId owner, const std::string& attr, GraphBuilder sub) {
    g.subgraphs.insert_or_assign(ir::SubgraphKey{owner, attr}, std::move(sub.g));
  }

 private:
  std::map<std::string, ir::ValueId> names_;
};

}  // namespace dovra::shape_inference::testing
