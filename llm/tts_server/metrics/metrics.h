#ifndef LLM_TTS_SERVER_METRICS_METRICS_H_
#define LLM_TTS_SERVER_METRICS_METRICS_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tts_server {

// Label names and values of one series, e.g. {{"interface", "http"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A small registry of counters, gauges and histograms rendered in
// Prometheus' text exposition format (version 0.0.4). Families are declared
// once with their help text, then fed by name; feeding an undeclared family
// or one of another type does nothing. Thread-safe.
class MetricsRegistry {
 public:
  // Declares a counter family; its series appear as they are first fed.
  void DeclareCounter(const std::string& name, const std::string& help);
  // Declares a histogram family with these upper bounds (ascending; +Inf is
  // added).
  void DeclareHistogram(const std::string& name, const std::string& help, std::vector<double> bounds);
  // Declares a gauge (or, with `counter`, a counter) read from `read` at each
  // rendering; `read` must be thread-safe.
  void DeclareReading(const std::string& name, const std::string& help, std::function<double()> read,
                      bool counter = false);

  // Adds `delta` (>= 0) to the counter series with `labels`.
  void Add(const std::string& name, const Labels& labels, double delta = 1);
  // Records one observation in the histogram series with `labels`.
  void Observe(const std::string& name, const Labels& labels, double value);

  // Every family, in declaration order; series ordered by their labels.
  std::string Render() const;

 private:
  struct Histogram {
    std::vector<unsigned long long> buckets;  // cumulative counts are built when rendering
    unsigned long long count = 0;
    double sum = 0;
  };
  struct Family {
    std::string name, help, type;
    std::vector<double> bounds;
    std::function<double()> read;
    std::map<Labels, double> counters;
    std::map<Labels, Histogram> histograms;
  };
  Family* Find(const std::string& name, const char* type);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// A label value in the exposition format's escaping (backslash, double quote
// and newline escaped).
std::string EscapeLabelValue(const std::string& value);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_METRICS_METRICS_H_
