// Proxy auto-configuration scripts. A PAC script is untrusted code: it runs
// in an embedded JavaScript engine (duktape) on a thread of its own, never
// on a thread that serves streams, under a time limit that covers its
// host-name look-ups and regular expressions too (the engine is built with
// a check in its matcher); a script that overruns, fails or answers nothing
// usable gives no list (the caller goes direct). Every call into the engine
// is a protected one: nothing a script does ends the process. The evaluator
// compiles a script once and calls it per URL; answers are cached per script
// and what the script sees (URL argument and host; of a script that asks of
// its URL only whether it matches some shell expressions, those answers and
// the host). A script is known by the PACScript made of its text, so a URL
// costs work of its own size, never of the script's. A failure, an answer
// made while a host-name look-up failed, and an overrun are cached for a
// while only (an overrun costs the URL that overran, and it is tried again
// later). A script may be given as text or as a URL of a local file (read
// there, bounded in size).
//
// The evaluator's thread starts on first use and is stopped and joined
// when the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/net/proxy_settings.h"
#include "platform/net/url.h"

namespace plat {

// The entries a FindProxyForURL answer names, in order ("PROXY h:p; SOCKS h:p; DIRECT").
std::vector<ProxyEntry> parsePACAnswer(const std::string& answer, const URL& url);

// Runs the script for the URL on the calling thread, within `timeLimit`
// seconds of the process clock; nothing on an error or overrun.
std::optional<std::vector<ProxyEntry>> proxiesForAutoConfigurationScript(const std::string& script, const URL& url,
                                                                         double timeLimit, Error* error = nullptr);

// The shell expressions a script matches its URL argument against, when
// that is all it asks of the argument and it changes none of its variables:
// then two URLs of a host that match the same of them get the same answer.
// Nothing when the script may look at its URL any other way (or the text is
// past what this reading follows).
std::optional<std::vector<std::string>> pacURLPatterns(std::string_view script);

// Host-name look-ups that scripts queued, and those answered before their
// script's deadline (tests: a look-up past the deadline is never queued).
unsigned long pacLookupsQueued();
unsigned long pacLookupsAnsweredInTime();

// A script's text, looked at once when it is made: the same text made again
// (a script fetched anew per request) is the same script while it is among
// the last few texts made, and two texts that differ are never one script.
class PACScript {
public:
  static std::shared_ptr<const PACScript> make(std::string text);
  const std::string& text() const { return text_; }
  // Never shared by two texts, never used again.
  uint64_t id() const { return id_; }
  // pacURLPatterns of the text.
  const std::optional<std::vector<std::string>>& urlPatterns() const { return urlPatterns_; }

private:
  struct Made {};  // only make() makes one: an id stands for one text

public:
  PACScript(Made, std::string text, std::optional<std::vector<std::string>> urlPatterns, size_t hash, uint64_t id)
      : text_(std::move(text)), urlPatterns_(std::move(urlPatterns)), hash_(hash), id_(id) {}

private:
  std::string text_;
  std::optional<std::vector<std::string>> urlPatterns_;
  size_t hash_;
  uint64_t id_;
};

class PACEvaluator {
public:
  using Done = std::function<void(std::optional<std::vector<ProxyEntry>>)>;
  static PACEvaluator& shared();

  // Evaluates off the caller's thread; `done` runs on the evaluator's thread.
  void evaluate(std::shared_ptr<const PACScript> script, URL url, Done done);
  void evaluate(std::string script, URL url, Done done);
  // The same for a script in a local file (a file: URL's path).
  void evaluateFile(std::string path, URL url, Done done);

  // Seconds a script may take for one URL (default 5).
  void setTimeLimit(double seconds);
  double timeLimit() const;
  void clearCache();
  size_t cacheSize() const;
  // Calls of a script (not answered from the cache), and compiles of one, for tests.
  unsigned long evaluations() const;
  unsigned long compilations() const;

  struct Impl;

private:
  PACEvaluator();
  ~PACEvaluator();
  Impl* impl_;
};

}  // namespace plat
