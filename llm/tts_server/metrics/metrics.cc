/*
 * Keeps metric families in a list and writes them out as Prometheus text. Declaring appends a
 * family; feeding looks it up by name and type and updates the series stored under its labels,
 * which is created on first use. Rendering walks the list and either calls a family's read
 * function or prints its stored series. One mutex covers declaring, feeding and rendering, so a
 * rendering sees no half-made update.
 */
#include "llm/tts_server/metrics/metrics.h"

#include <cmath>
#include <cstdio>

namespace tts_server {
namespace {

// Prints 15 significant digits when they read back as the same double, else 17. 0.1 gives "0.1"
// rather than "0.10000000000000001", while 1/3 needs the longer form.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  // Shorter when exact: counts read as integers.
  char shorter[32];
  std::snprintf(shorter, sizeof shorter, "%.15g", v);
  return std::strtod(shorter, nullptr) == v ? shorter : text;
}

// `extra` goes after the series' own labels; Render passes a bucket's bound this way, as in
// {interface="grpc",le="0.01"}. With no labels at all the braces are left out too.
std::string LabelText(const Labels& labels, const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return "";
  std::string text = "{";
  bool first = true;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!first) text += ',';
    first = false;
    text += k + "=\"" + EscapeLabelValue(v) + "\"";
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (extra != nullptr) add(extra->first, extra->second);
  return text + "}";
}

// Unlike in label values, double quotes stay as they are in help text.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void MetricsRegistry::DeclareCounter(const std::string& name, const std::string& help) {
  std::lock_guard<std::mutex> lock(mu_);
  auto family = std::make_unique<Family>();
  family->name = name;
  family->help = help;
  family->type = "counter";
  families_.push_back(std::move(family));
}

void MetricsRegistry::DeclareHistogram(const std::string& name, const std::string& help, std::vector<double> bounds) {
  std::lock_guard<std::mutex> lock(mu_);
  auto family = std::make_unique<Family>();
  family->name = name;
  family->help = help;
  family->type = "histogram";
  family->bounds = std::move(bounds);
  families_.push_back(std::move(family));
}

void MetricsRegistry::DeclareReading(const std::string& name, const std::string& help, std::function<double()> read,
                                     bool counter) {
  std::lock_guard<std::mutex> lock(mu_);
  auto family = std::make_unique<Family>();
  family->name = name;
  family->help = help;
  family->type = counter ? "counter" : "gauge";
  family->read = std::move(read);
  families_.push_back(std::move(family));
}

// The caller must hold mu_. The first family with this name decides: another type gives null, and
// so does a family with a read function, since Render would not print values stored in it.
MetricsRegistry::Family* MetricsRegistry::Find(const std::string& name, const char* type) {
  for (auto& family : families_) {
    if (family->name == name) return family->type == type && !family->read ? family.get() : nullptr;
  }
  return nullptr;
}

void MetricsRegistry::Add(const std::string& name, const Labels& labels, double delta) {
  std::lock_guard<std::mutex> lock(mu_);
  // The test on delta comes before the map access, so a negative or NaN delta neither lowers a
  // counter nor creates a series. A delta of 0 does create one, at 0.
  if (Family* family = Find(name, "counter"); family != nullptr && delta >= 0) family->counters[labels] += delta;
}

void MetricsRegistry::Observe(const std::string& name, const Labels& labels, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  Family* family = Find(name, "histogram");
  if (family == nullptr) return;
  Histogram& h = family->histograms[labels];
  // Gives a new series its zeroed buckets; for an existing one the size already matches, as bounds
  // stay fixed after declaration.
  h.buckets.resize(family->bounds.size());
  for (size_t i = 0; i < family->bounds.size(); ++i) {
    // Bounds are inclusive, and a value is counted in the first bucket that holds it, which relies
    // on ascending order. A value above the last bound enters no bucket and shows up just in count
    // and sum.
    if (value <= family->bounds[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += value;
}

std::string MetricsRegistry::Render() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& family : families_) {
    out += "# HELP " + family->name + " " + EscapeHelp(family->help) + "\n";
    out += "# TYPE " + family->name + " " + family->type + "\n";
    if (family->read) {
      // This runs with mu_ held, so a read function that calls back into the same registry would
      // deadlock.
      out += family->name + " " + Number(family->read()) + "\n";
      continue;
    }
    for (const auto& [labels, value] : family->counters) {
      out += family->name + LabelText(labels) + " " + Number(value) + "\n";
    }
    for (const auto& [labels, h] : family->histograms) {
      unsigned long long cumulative = 0;
      for (size_t i = 0; i < family->bounds.size(); ++i) {
        // The format wants running totals: with bounds 0.1 and 1, stored buckets 1 and 1 and a
        // count of 3 print as 1, 2 and, for +Inf, 3.
        cumulative += h.buckets[i];
        const std::pair<std::string, std::string> le{"le", Number(family->bounds[i])};
        out += family->name + "_bucket" + LabelText(labels, &le) + " " + std::to_string(cumulative) + "\n";
      }
      const std::pair<std::string, std::string> inf{"le", "+Inf"};
      out += family->name + "_bucket" + LabelText(labels, &inf) + " " + std::to_string(h.count) + "\n";
      out += family->name + "_sum" + LabelText(labels) + " " + Number(h.sum) + "\n";
      out += family->name + "_count" + LabelText(labels) + " " + std::to_string(h.count) + "\n";
    }
  }
  return out;
}

}  // namespace tts_server
