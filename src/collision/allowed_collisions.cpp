// The allowed-collision matrix: sampled, and read and written as SRDF.

#include <algorithm>
#include <fstream>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "checker_impl.hpp"
#include "yarvel/logger.hpp"

namespace yarvel {

namespace {

// The match is exact, so any other text, an empty reason included, ranks 3 and sorts last.
int reasonRank(const std::string& reason) {
  if (reason == "Adjacent") return 0;
  if (reason == "Always") return 1;
  if (reason == "Never") return 2;
  return 3;
}

// Ties on the reason are settled by link1 and then link2, so the result does not depend on the
// order in which pairs were found.
void sortPairs(std::vector<DisabledCollision>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const DisabledCollision& x, const DisabledCollision& y) {
    return std::make_tuple(reasonRank(x.reason), x.link1, x.link2) <
           std::make_tuple(reasonRank(y.reason), y.link1, y.link2);
  });
}

/// The line of `offset` in `text`, from 1.
std::size_t lineAt(const std::string& text, std::ptrdiff_t offset) {
  const auto end = text.begin() + std::min(offset, static_cast<std::ptrdiff_t>(text.size()));
  return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
}

// A URDF has a <robot> root too: its links and joints tell it apart.
void requireSrdfDocument(const pugi::xml_document& document, const std::string& source) {
  const pugi::xml_node root = document.document_element();
  if (std::string(root.name()) != "robot") {
    throw std::runtime_error(source + ": not an SRDF file (its root element is <" +
                             std::string(root.name()) + ">, not <robot>)");
  }
  // A missing child is a null node, which converts to false. Only direct children of the root are
  // looked at.
  if (root.child("link") || root.child("joint")) {
    throw std::runtime_error(source +
                             ": not an SRDF file (it has <link> or <joint> elements: a URDF?)");
  }
}

// Shared by the text and the file reader. Pairs keep the document's order, and duplicates are kept
// too.
std::vector<DisabledCollision> readDocument(const std::string& text, const std::string& source) {
  pugi::xml_document document;
  // load_buffer parses a copy, so `text` stays unchanged for counting lines below.
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed) throw std::runtime_error(source + ": " + parsed.description());
  requireSrdfDocument(document, source);
  std::vector<DisabledCollision> pairs;
  for (const pugi::xml_node element : document.child("robot").children("disable_collisions")) {
    const std::string where = source + ":" + std::to_string(lineAt(text, element.offset_debug()));
    // An absent attribute reads as an empty string, so the check below catches missing and empty
    // links alike, while a missing reason is accepted. `where` stays with the pair so that a later
    // error about an unknown link can point to its line.
    DisabledCollision pair{element.attribute("link1").value(), element.attribute("link2").value(),
                           element.attribute("reason").value(), where};
    if (pair.link1.empty() || pair.link2.empty()) {
      throw std::runtime_error(where + ": <disable_collisions> needs both link1 and link2");
    }
    pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) {
    getLogger()->warn(
        "{}: the SRDF disables no pair (no <disable_collisions>): every pair is "
        "checked",
        source);
  }
  return pairs;
}

}  // namespace

// Counts, over random joint vectors, the contacts of each pair that is not adjacent. With 1000
// samples, a count of 0 gives "Never", 1000 gives "Always", and 999 leaves the pair enabled.
// "Never" means only that no sample touched.
std::vector<DisabledCollision> computeDisabledCollisions(const std::shared_ptr<const Robot>& robot,
                                                         const CollisionSampling& sampling,
                                                         const ResourceOptions& resources) {
  // With no sample, every pair would count as never in contact and be disabled.
  if (sampling.samples == 0) {
    throw std::invalid_argument("computeDisabledCollisions needs at least one sample, not 0");
  }
  // The empty list disables nothing, so self_pairs starts with every pair that is not adjacent. A
  // null robot throws here.
  CollisionChecker::Impl checker(robot, {}, resources);
  // contacts[p] belongs to self_pairs[p], so self_pairs must not be reordered or resized before
  // the counts are read.
  std::vector<std::size_t> contacts(checker.self_pairs.size(), 0);
  std::mt19937_64 random(sampling.seed);
  const auto& ranges = checker.tree->getRanges();
  Eigen::VectorXd q(static_cast<Eigen::Index>(ranges.size()));
  for (std::size_t sample = 0; sample < sampling.samples; ++sample) {
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      q[static_cast<Eigen::Index>(j)] =
          std::uniform_real_distribution<double>(ranges[j].first, ranges[j].second)(random);
    }
    // pairColliding() reads the poses stored here, so this must come before the pair loop.
    checker.update(q);
    for (std::size_t p = 0; p < checker.self_pairs.size(); ++p) {
      if (checker.pairColliding(checker.self_pairs[p], 0.0)) ++contacts[p];
    }
  }
  // Adjacent pairs are not in self_pairs and so are never sampled; they are added unconditionally.
  std::vector<DisabledCollision> disabled = checker.adjacent;
  for (std::size_t p = 0; p < checker.self_pairs.size(); ++p) {
    const auto& pair = checker.self_pairs[p];
    const std::string& a = checker.bodies[static_cast<std::size_t>(pair.a)].name;
    const std::string& b = checker.bodies[static_cast<std::size_t>(pair.b)].name;
    if (contacts[p] == 0) {
      disabled.push_back({a, b, "Never"});
    } else if (contacts[p] == sampling.samples) {
      getLogger()->warn("links '{}' and '{}' are in contact in every sampled configuration", a, b);
      disabled.push_back({a, b, "Always"});
    }
  }
  sortPairs(disabled);
  return disabled;
}

std::vector<DisabledCollision> parseSrdfDisabledCollisions(const std::string& text) {
  return readDocument(text, "SRDF");
}

std::vector<DisabledCollision> readSrdfDisabledCollisions(const std::string& path) {
  // Binary mode keeps the bytes as they are, without newline translation.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty buffer sets the fail bit, so an empty file is reported as unreadable too.
  if (!file || !(text << file.rdbuf())) {
    throw std::runtime_error("cannot read SRDF file '" + path + "'");
  }
  return readDocument(text.str(), path);
}

// Writes the pairs in the order given; their `source` is not written. pugixml escapes special
// characters in names when it saves.
std::string srdfText(const std::string& robot_name, const std::vector<DisabledCollision>& pairs) {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  auto robot = document.append_child("robot");
  robot.append_attribute("name") = robot_name.c_str();
  for (const DisabledCollision& pair : pairs) {
    auto element = robot.append_child("disable_collisions");
    element.append_attribute("link1") = pair.link1.c_str();
    element.append_attribute("link2") = pair.link2.c_str();
    element.append_attribute("reason") = pair.reason.c_str();
  }
  std::ostringstream text;
  document.save(text, "  ");
  return text.str();
}

void writeSrdf(const std::string& path, const std::string& robot_name,
               const std::vector<DisabledCollision>& pairs) {
  std::ofstream file(path);
  file << srdfText(robot_name, pairs);
  // Written data may sit in the buffer until now, so flushing brings out a late write error. A
  // failed open ends here as well, since the stream stays failed.
  if (!file.flush()) throw std::runtime_error("cannot write SRDF file '" + path + "'");
}

}  // namespace yarvel
