#pragma once
// The route table: rules with typed path variables, method lists and endpoint names.
#include "platform/http/http.hpp"

#include <functional>
#include <string>
#include <vector>

namespace pos::http {

using Handler = std::function<Response(Request&)>;

struct Route {
  std::string rule;  // "/save_cart/<int:table_number>"
  std::vector<std::string> methods;
  std::string endpoint;
  Handler handler;
};

struct Match {
  const Route* route = nullptr;
  bool method_allowed = false;
  std::map<std::string, std::string> text;
  std::map<std::string, long long> ints;
};

class Router {
 public:
  void add(std::string rule, std::vector<std::string> methods, std::string endpoint, Handler handler);
  // Finds the first rule matching the path as received (not yet decoded: each
  // segment is decoded after the split); `method_allowed` tells whether one of
  // the matching rules lists the method.
  Match match(std::string_view method, std::string_view raw_path) const;
  // Builds a link from an endpoint name: named values fill the path variables,
  // the rest become query values. Throws when the endpoint or a variable is missing.
  std::string url_for(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values = {}) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Segment {
    enum Kind { literal, text, integer } kind;
    std::string value;  // literal text or variable name
  };
  struct Compiled {
    std::vector<Segment> segments;
  };
  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;
  std::size_t max_segments_ = 0;  // of the longest rule: no longer path can match
};

}  // namespace pos::http
