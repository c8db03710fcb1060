#pragma once
// JSON as the core writes it: object keys keep their insertion order, so
// records go out with their keys in declared order.
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
