// The moves an ingest is about to make, written down before the first of
// them, so that photos a move ingest brought into the library before it was
// cut short (killed, the power gone) still get their catalog rows: a moved
// photo is gone from the card, and a second ingest of the card cannot find
// it there any more.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace ingest {

// One planned move: the photo's path on the card and its path in the
// library, with the card file's times as an ingest records them (empty
// when unknown: journals of earlier builds hold none).
struct PlannedMove {
  std::string from;
  std::string to;
  std::string created;
  std::string modified;
};

// The journal of one running ingest, a file of its own in the folder
// "ingest-moves" beside the catalog. It is on disk (flushed, and its name
// too) before open returns, so before any photo of it moves. Closing it
// says that every move of it is done and entered into the catalog, or left
// its photo on the card; a journal that is not closed (its ingest was cut
// short, or some moved photo could not be entered) is finished by
// finish_interrupted_moves.
class MoveJournal {
 public:
  // Writes the journal of `moves`; an error when it cannot be written and
  // flushed (then nothing may be moved).
  static utils::Result<MoveJournal> open(const std::vector<PlannedMove>& moves);
  MoveJournal(MoveJournal&& other) noexcept;
  MoveJournal& operator=(MoveJournal&&) = delete;
  MoveJournal(const MoveJournal&) = delete;
  MoveJournal& operator=(const MoveJournal&) = delete;
  // Stops owning the journal without removing it: it is left to
  // finish_interrupted_moves.
  ~MoveJournal();
  // Removes the journal: every move in it is accounted for.
  void close();

 private:
  explicit MoveJournal(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What finish_interrupted_moves did.
struct FinishedMoves {
  size_t journals = 0;   // journals finished and removed
  size_t entered = 0;    // moved photos found in the library and given their rows
  size_t kept = 0;       // journals kept for another try (the catalog refused the rows, or a photo waits)
  size_t set_aside = 0;  // journals that could not be read, kept under a name of their own
};

// Finishes the journals of ingests that are no longer running (left by an
// earlier process, or by an ingest of this one whose photos could not all
// be entered): every photo that left the card and lies at its target gets
// its catalog row (one that is in the catalog already keeps it as it is),
// with the card file's times, and the journal goes. A photo still on the
// card is left to the next ingest of the card. A journal stays for the
// next try while the catalog refuses its rows or while one of its photos
// cannot be looked at (the library's drive is not there, say); the log
// says which wait and why. A journal that cannot be read whole is set
// aside under a name of its own (never removed), and the moves that could
// be read from it are finished as those of any journal. Calls never run
// at once.
FinishedMoves finish_interrupted_moves();

// Runs `remove` (the removal of `folder` from the catalog) with no
// journal being finished meanwhile; when it returns true, the moves of
// journals left by ingests cut short whose photos lie in that folder or
// below it are taken out of the journals: those photos stay on disk where
// they are and are not entered into the catalog again. Returns what
// `remove` returned.
bool remove_folder_with_journals(const std::string& folder, const std::function<bool()>& remove);

}  // namespace ingest
