/*
 * Runs the keyword sidecar functions on files in temporary folders and compares the outcome byte
 * for byte or through exiftool. Keywords such as Places|France|Paris become a flat list and a
 * hierarchical list; merge_property adds such a list to the XML text of a packet, while the two
 * file functions create a sidecar or complete one that exists. They answer with a SidecarAction,
 * and a skipped sidecar must keep its bytes. New text goes through a part file beside the sidecar,
 * so the tests also check which names are left in the folder. Exiftool is started as a child
 * process and has to be on the path.
 */
#include "metadata/xmp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_time.h"
#include "temp_dir.h"
#include "transfer/fsops.h"
#include "transfer/part_file.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// These declarations serve twice: merge_property takes one as the text to add when the prefix is
// not yet in scope, and the expected results contain it verbatim. A change in spacing or quotes
// here changes both sides.
constexpr const char* kDc = R"(xmlns:dc="http://purl.org/dc/elements/1.1/")";
constexpr const char* kLr = R"(xmlns:lr="http://ns.adobe.com/lightroom/1.0/")";

// The head and foot of a packet as this program writes it, for building
// existing sidecars in the tests.
const std::string kPacketHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Trovana\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
// Closes the elements that kPacketHead opens, so a complete packet is the head, then the
// descriptions, then this foot.
const std::string kPacketFoot =
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

// Gives the word printed for each real sidecar. The switch has no default, so a compiler can warn
// when an enumerator is added without its word; the last return covers a value outside the
// enumeration.
const char* action_name(SidecarAction action) {
  switch (action) {
    case SidecarAction::created:
      return "created";
    case SidecarAction::updated:
      return "updated";
    case SidecarAction::skipped:
      return "skipped";
  }
  return "?";
}

// Enough to tell whether a file was written again: a replacement renamed into place brings another
// inode, and a write in place brings another modification time. Both must be compared, since
// either kind of rewrite can leave the other field alone.
struct FileIdentity {
  ino_t inode;
  timespec modified;
};

// Throws when the file is missing, so that a test cannot go on to compare two zeroed identities
// and find them equal.
FileIdentity identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return {info.st_ino, info.st_mtim};
}

// Sets the modification time well into the past, so that a rewrite would show.
void age(const fs::path& path) { test::set_modified_time(path, test::FileTime{1'000'000'000, 0}); }

// Lists bare names, folders included, without going into subfolders. They are sorted because
// directory_iterator gives no fixed order and the callers compare whole vectors.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs exiftool with `arguments` and returns what it printed on its standard output.
std::string run_exiftool(const std::vector<std::string>& arguments) {
  // The pipe has to exist before the fork so that both processes hold its ends; the child writes
  // to index 1 and the parent reads from index 0.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  std::string program = "exiftool";
  // execvp wants pointers to writable characters, so argv points into program and copies. Neither
  // may be changed or destroyed once its pointers are taken, and the list must end with a null
  // pointer.
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The argument list is complete before this point, which leaves the child nothing to do but
  // redirect its outputs and call execvp.
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    // Messages on standard error are dropped, so they cannot mix with the JSON that the caller
    // parses.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. _Exit skips the exit handlers and the flushing of buffers
    // copied from the test runner, which would otherwise print their contents twice; 127 is the
    // code the parent looks for.
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  // Reads until end of file, which comes only when no process holds the write end any more. That
  // is why the parent closes its own copy first; with it open, this loop would wait for ever.
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    // A signal that interrupts the read is no end of output, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_fds[0]);
  // The wait comes after the reading: a child with more output than the pipe can hold would block
  // in its write and never exit if the parent waited first.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by a signal and code 127 count as failure to run. Other exit codes are let through with
  // their output, so a caller judges a file by the fields in the JSON and not by the exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127)
    throw std::runtime_error("exiftool could not be run");
  return output;
}

// What exiftool reads in a sidecar: the two keyword lists and its verdict on
// the packet (-validate also reports undeclared namespace prefixes).
struct ExifToolView {
  // The flat keywords, from dc:subject, in the order exiftool gives them.
  std::vector<std::string> subjects;
  std::vector<std::string> hierarchical;
  // The text of exiftool's verdict, "OK" for a packet without complaints; this field and the two
  // below stay empty when exiftool gives no such entry.
  std::string validate;
  std::string warning;
  std::string error;
};

// Brings the shapes a list takes in exiftool's JSON to one vector. A missing key gives an empty
// list, an array gives its items, and a list of one item, which arrives as a bare value, gives a
// vector of one.
std::vector<std::string> text_list(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  if (!object.contains(key)) return out;
  const auto add = [&](const nlohmann::json& value) {
    // A keyword that looks like a number arrives as a JSON number; dump turns 2024 back into the
    // text "2024", where get<std::string> would throw.
    out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
  };
  const auto& value = object[key];
  // A lone empty string counts as no value at all, so an empty property and a missing one both
  // give an empty list.
  if (value.is_array()) {
    for (const auto& item : value) add(item);
  } else if (!(value.is_string() && value.get<std::string>().empty())) {
    add(value);
  }
  return out;
}

ExifToolView read_with_exiftool(const fs::path& path) {
  const auto output = run_exiftool({"-j", "-validate", "-Warning", "-Error", "-XMP:Subject",
                                    "-XMP:HierarchicalSubject", path.string()});
  // Exiftool prints an array with one object for each file named, hence the element at 0. Output
  // that is empty or not JSON makes parse throw, which fails the test.
  const auto parsed = nlohmann::json::parse(output);
  const auto& object = parsed.at(0);
  ExifToolView view;
  view.subjects = text_list(object, "Subject");
  view.hierarchical = text_list(object, "HierarchicalSubject");
  view.validate = object.value("Validate", "");
  view.warning = object.value("Warning", "");
  view.error = object.value("Error", "");
  return view;
}

// Ignores order and extra items, and is true when nothing is wanted. A value wanted twice is
// satisfied by a single entry, so this does not detect lost duplicates.
bool holds_all(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  });
}

TEST(Xmp, KeywordLists) {
  const std::vector<std::string> keywords = {"Places|France|Paris", "Holiday", "Cities|Paris",
                                             "Holiday|Summer"};
  // The flat list takes the last part of each keyword in order of first appearance.
  // Places|France|Paris and Cities|Paris both end in Paris, which is listed once, and
  // Holiday|Summer adds Summer but not a second Holiday.
  EXPECT_EQ(leaf_keywords(keywords), (std::vector<std::string>{"Paris", "Holiday", "Summer"}));
  // The hierarchical list keeps whole paths, and only keywords with a "|" in them: Holiday is left
  // out, and a list without any path gives an empty result.
  EXPECT_EQ(hierarchical_keywords(keywords),
            (std::vector<std::string>{"Places|France|Paris", "Cities|Paris", "Holiday|Summer"}));
  EXPECT_EQ(hierarchical_keywords({"Holiday", "Tom & Jerry"}), std::vector<std::string>{});
}

TEST(Xmp, NewSidecarText) {
  struct Case {
    std::vector<std::string> keywords;
    std::string expected;
  };
  // The part both cases share, up to the opening of the subject bag. The comparison is exact, so
  // indentation and line ends are part of what is checked.
  const std::string top = kPacketHead +
                          "  <rdf:Description rdf:about=\"\"\n"
                          "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                          "    xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\">\n"
                          "   <dc:subject>\n"
                          "    <rdf:Bag>\n";
  const Case cases[] = {
      {{"Holiday", "Places|France|Paris"},
       top +
           "     <rdf:li>Holiday</rdf:li>\n"
           "     <rdf:li>Paris</rdf:li>\n"
           "    </rdf:Bag>\n"
           "   </dc:subject>\n"
           "   <lr:hierarchicalSubject>\n"
           "    <rdf:Bag>\n"
           "     <rdf:li>Places|France|Paris</rdf:li>\n"
           "    </rdf:Bag>\n"
           "   </lr:hierarchicalSubject>\n"
           "  </rdf:Description>\n" +
           kPacketFoot},
      // Without a hierarchy there is no hierarchicalSubject element, but the lr
      // namespace is still declared.
      {{"Tom & Jerry <2>", "Say \"cheese\" l'été"},
       top +
           "     <rdf:li>Tom &amp; Jerry &lt;2&gt;</rdf:li>\n"
           "     <rdf:li>Say &quot;cheese&quot; l'été</rdf:li>\n"
           "    </rdf:Bag>\n"
           "   </dc:subject>\n"
           "  </rdf:Description>\n" +
           kPacketFoot},
  };
  // Each case gets its own folder, because create refuses a path that is taken. The listing at the
  // end shows that no part file stays beside the new sidecar.
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "20240714_183205_001.xmp";
    EXPECT_EQ(create_keyword_sidecar(path, c.keywords), SidecarAction::created);
    EXPECT_EQ(read_file(path), c.expected);
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"20240714_183205_001.xmp"});
  }
}

TEST(Xmp, CreatedSidecarReadsBackInExifTool) {
  TempDir dir;
  const auto path = dir / "a.xmp";
  const std::vector<std::string> keywords = {"Holiday", "Places|France|Paris", "Tom & Jerry <2>",
                                             "Cities|Paris", "Say \"cheese\""};
  ASSERT_EQ(create_keyword_sidecar(path, keywords), SidecarAction::created);
  const auto view = read_with_exiftool(path);
  EXPECT_EQ(view.validate, "OK") << view.warning;
  EXPECT_EQ(view.error, "");
  // Paris comes second because it takes the place of the path that first yields it; Cities|Paris
  // then adds only to the hierarchy. The markup characters must come back unescaped.
  EXPECT_EQ(view.subjects,
            (std::vector<std::string>{"Holiday", "Paris", "Tom & Jerry <2>", "Say \"cheese\""}));
  EXPECT_EQ(view.hierarchical, (std::vector<std::string>{"Places|France|Paris", "Cities|Paris"}));
}

TEST(Xmp, CreateNeverReplacesAnything) {
  TempDir dir;
  write_file(dir / "taken.xmp", "the user's own sidecar");
  fs::create_directory(dir / "folder.xmp");
  fs::create_symlink(dir / "target.xmp", dir / "dangling.xmp");

  // Whatever stands at the path, even a file that is no XMP at all, makes create answer skipped
  // without touching it.
  EXPECT_EQ(create_keyword_sidecar(dir / "taken.xmp", {"Holiday"}), SidecarAction::skipped);
  EXPECT_EQ(read_file(dir / "taken.xmp"), "the user's own sidecar");
  EXPECT_EQ(create_keyword_sidecar(dir / "folder.xmp", {"Holiday"}), SidecarAction::skipped);
  EXPECT_TRUE(fs::is_directory(dir / "folder.xmp"));
  // A dangling link is something at the path too: nothing is created through it.
  EXPECT_EQ(create_keyword_sidecar(dir / "dangling.xmp", {"Holiday"}), SidecarAction::skipped);
  // The link's target is checked by its own name, since a file written through the link would
  // appear there.
  EXPECT_FALSE(fs::exists(dir / "target.xmp"));
  // A missing parent folder is not created on the way; the call gives up and leaves nothing
  // behind.
  EXPECT_EQ(create_keyword_sidecar(dir / "missing" / "a.xmp", {"Holiday"}), SidecarAction::skipped);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Runs both operations with the file size limit at 16 bytes, so that every
// write past it fails (EFBIG) the way a full disk would; exits 0 when both
// report skipped.
[[noreturn]] void write_both_over_size_limit(const fs::path& folder) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. A packet is far longer than 16 bytes, so neither function can
  // finish its write.
  const rlimit limit{16, RLIM_INFINITY};
  // Exit code 2 marks a limit that could not be set, apart from code 1 for a wrong answer from the
  // functions.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
  // The first call has to create new.xmp and the second to complete old.xmp, which the calling
  // test has put in the folder. The second runs only if the first answered skipped.
  const bool ok =
      create_keyword_sidecar(folder / "new.xmp", {"Holiday"}) == SidecarAction::skipped &&
      write_keyword_sidecar(folder / "old.xmp", {"Holiday"}) == SidecarAction::skipped;
  std::_Exit(ok ? 0 : 1);
}

// The limit is set in a child process so that the test runner's own files
// are not affected.
TEST(Xmp, FailedWritesLeaveNothingHalfWritten) {
  TempDir dir;
  const std::string existing = kPacketHead + "  <rdf:Description rdf:about=\"\"/>\n" + kPacketFoot;
  write_file(dir / "old.xmp", existing);
  EXPECT_EXIT(write_both_over_size_limit(dir.path()), ::testing::ExitedWithCode(0), "");
  // The child worked in this same folder, so its traces would be seen here: neither new.xmp nor a
  // part file may remain after a write that failed with an error.
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"old.xmp"});
  EXPECT_EQ(read_file(dir / "old.xmp"), existing);
}

// A process that dies while writing a new sidecar (here at the file size
// limit, whose signal ends it mid-write) leaves no sidecar under the final
// name, only a part file that the next import clears.
[[noreturn]] void die_creating_over_size_limit(const fs::path& folder) {
  ::signal(SIGXFSZ, SIG_DFL);
  const rlimit limit{16, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
  create_keyword_sidecar(folder / "new.xmp", {"Holiday"});
  // Reached only if the signal did not come; a normal exit then fails the test, which expects
  // death by SIGXFSZ.
  std::_Exit(0);
}

TEST(Xmp, DyingWhileCreatingLeavesNoPartialSidecar) {
  TempDir dir;
  EXPECT_EXIT(die_creating_over_size_limit(dir.path()), ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_FALSE(fs::exists(dir / "new.xmp"));
  const auto left = files_in(dir.path());
  // Unlike a write that fails with an error, a killed process cannot clean up, so exactly one file
  // is left, and its name must be one that is_part_file_name recognises.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_part_file_name(left[0].string())) << left[0];
}

TEST(Xmp, MergeProperty) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> values;
    // No value means the layout cannot be completed. That differs from getting the input text
    // back, which means there was nothing to add.
    std::optional<std::string> expected;
  };
  const std::string open_description =
      "  <rdf:Description rdf:about=\"\"\n    " + std::string(kDc) + ">\n";
  // A bag with awkward items: one with an attribute and white space around its value, which reads
  // as "Tom & Jerry <2>", and one escaped twice, which reads as "&lt;b&gt;".
  const std::string bag =
      "   <dc:subject>\n"
      "    <rdf:Bag>\n"
      "     <rdf:li>Holiday</rdf:li>\n"
      "     <rdf:li xml:lang=\"x-default\"> Tom &amp; Jerry &lt;2&gt;\n"
      "     </rdf:li>\n"
      "     <rdf:li>&amp;lt;b&amp;gt;</rdf:li>\n"
      "    </rdf:Bag>\n"
      "   </dc:subject>\n";
  const std::string with_bag = open_description + bag + "  </rdf:Description>\n";
  // The uneven white space in the expected texts follows from where the insertion happens. New
  // items go directly before "</rdf:Bag>", after its four spaces of indentation, so the first gets
  // 4 + 5 = 9 spaces and the next ones 5. A new property goes directly after the ">" of an open
  // description, so the line end that followed it remains as an empty line.
  const Case cases[] = {
      {"new values go before the bag's closing tag",
       with_bag,
       {"Holiday", "Paris", "Tom & Jerry <2>", "A&B"},
       open_description + "   <dc:subject>\n"
                          "    <rdf:Bag>\n"
                          "     <rdf:li>Holiday</rdf:li>\n"
                          "     <rdf:li xml:lang=\"x-default\"> Tom &amp; Jerry &lt;2&gt;\n"
                          "     </rdf:li>\n"
                          "     <rdf:li>&amp;lt;b&amp;gt;</rdf:li>\n"
                          "         <rdf:li>Paris</rdf:li>\n"
                          "     <rdf:li>A&amp;B</rdf:li>\n"
                          "    </rdf:Bag>\n"
                          "   </dc:subject>\n"
                          "  </rdf:Description>\n"},
      // Escaped items, with attributes and white space around them, read as
      // their values; "&amp;" is undone last.
      {"every value already there",
       with_bag,
       {"Tom & Jerry <2>", "&lt;b&gt;", "Holiday"},
       with_bag},
      {"no values", "", {}, ""},
      {"self-closing description",
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"x\" xmp:Rating=\"1\"/>\n</rdf:RDF>",
       {"Holiday"},
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"x\" xmp:Rating=\"1\"\n    " + std::string(kDc) +
           ">\n"
           "   <dc:subject>\n"
           "    <rdf:Bag>\n"
           "     <rdf:li>Holiday</rdf:li>\n"
           "    </rdf:Bag>\n"
           "   </dc:subject>\n"
           "  </rdf:Description>\n</rdf:RDF>"},
      {"open description, namespace already declared",
       open_description + "  </rdf:Description>\n",
       {"Holiday"},
       open_description + "   <dc:subject>\n"
                          "    <rdf:Bag>\n"
                          "     <rdf:li>Holiday</rdf:li>\n"
                          "    </rdf:Bag>\n"
                          "   </dc:subject>\n"
                          "\n"
                          "  </rdf:Description>\n"},
      // Declared on a later description only: that does not reach the first.
      {"namespace declared on another description",
       "<rdf:Description rdf:about=\"\"/>\n<rdf:Description rdf:about=\"\" " + std::string(kDc) +
           " dc:format=\"image/tiff\"/>",
       {"Holiday"},
       "<rdf:Description rdf:about=\"\"\n    " + std::string(kDc) +
           ">\n"
           "   <dc:subject>\n"
           "    <rdf:Bag>\n"
           "     <rdf:li>Holiday</rdf:li>\n"
           "    </rdf:Bag>\n"
           "   </dc:subject>\n"
           "  </rdf:Description>\n<rdf:Description rdf:about=\"\" " +
           std::string(kDc) + " dc:format=\"image/tiff\"/>"},
      {"namespace declared on an enclosing element",
       "<rdf:RDF " + std::string(kDc) + ">\n<rdf:Description rdf:about=\"\"/>",
       {"Holiday"},
       "<rdf:RDF " + std::string(kDc) +
           ">\n<rdf:Description rdf:about=\"\">\n"
           "   <dc:subject>\n"
           "    <rdf:Bag>\n"
           "     <rdf:li>Holiday</rdf:li>\n"
           "    </rdf:Bag>\n"
           "   </dc:subject>\n"
           "  </rdf:Description>"},
      {"self-closing property",
       open_description + "   <dc:subject/>\n  </rdf:Description>\n",
       {"Holiday"},
       std::nullopt},
      {"sequence instead of a bag",
       open_description +
           "   <dc:subject>\n    <rdf:Seq>\n     <rdf:li>a</rdf:li>\n    </rdf:Seq>\n"
           "   </dc:subject>\n  </rdf:Description>\n",
       {"Holiday"},
       std::nullopt},
      {"alternative instead of a bag",
       open_description +
           "   <dc:subject>\n    <rdf:Alt>\n     <rdf:li>a</rdf:li>\n    </rdf:Alt>\n"
           "   </dc:subject>\n  </rdf:Description>\n",
       {"Holiday"},
       std::nullopt},
      {"property without a closing tag",
       open_description + "   <dc:subject>\n",
       {"Holiday"},
       std::nullopt},
      {"no description", kPacketHead + kPacketFoot, {"Holiday"}, std::nullopt},
      {"description without its end", "<rdf:Description rdf:about=\"\"", {"Holiday"}, std::nullopt},
      {"empty text", "", {"Holiday"}, std::nullopt},
  };
  // The name is printed with a failure, as the texts alone hardly tell which case went wrong.
  for (const auto& c : cases)
    EXPECT_EQ(merge_property(c.text, "dc:subject", kDc, c.values), c.expected) << c.name;
}

TEST(Xmp, CompleteExistingSidecar) {
  TempDir dir;
  const auto path = dir / "photo.xmp";
  const std::string description_head =
      "  <rdf:Description rdf:about=\"\"\n    " + std::string(kDc) + ">\n";
  write_file(path, kPacketHead + description_head +
                       "   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>Paris</rdf:li>\n"
                       "    </rdf:Bag>\n   </dc:subject>\n  </rdf:Description>\n" +
                       kPacketFoot);
  const std::string original = read_file(path);
  // A part file that exists may be another writer's: it is never opened, and
  // the sidecar stays as it was. (An import clears the part files of the
  // folders it writes, under its lock, before it writes there.)
  const auto part = part_path(path, PartName::sidecar);
  // The content is longer than the sidecar, and the comparison below covers all of it, so
  // overwriting, cutting short or appending would each show.
  const std::string foreign = "another writer's part file" + std::string(2000, 'x');
  write_file(part, foreign);
  EXPECT_EQ(write_keyword_sidecar(path, {"Holiday", "Places|France|Paris"}),
            SidecarAction::skipped);
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(read_file(part), foreign);
  fs::remove(part);

  // The same call as before, now with the part file's name free: the foreign file alone was what
  // stopped it.
  ASSERT_EQ(write_keyword_sidecar(path, {"Holiday", "Places|France|Paris"}),
            SidecarAction::updated);
  // Three changes are expected: the lr declaration after the existing attributes, the hierarchy as
  // a new property at the start of the description, and Holiday added to the bag. Paris, the last
  // part of the path, is already in the bag and is not added again.
  EXPECT_EQ(read_file(path), kPacketHead + "  <rdf:Description rdf:about=\"\"\n    " + kDc +
                                 "\n    " + kLr +
                                 ">\n"
                                 "   <lr:hierarchicalSubject>\n"
                                 "    <rdf:Bag>\n"
                                 "     <rdf:li>Places|France|Paris</rdf:li>\n"
                                 "    </rdf:Bag>\n"
                                 "   </lr:hierarchicalSubject>\n"
                                 "\n"
                                 "   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>Paris</rdf:li>\n"
                                 "         <rdf:li>Holiday</rdf:li>\n"
                                 "    </rdf:Bag>\n   </dc:subject>\n  </rdf:Description>\n" +
                                 kPacketFoot);
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"photo.xmp"});
}

TEST(Xmp, UnchangedSidecarIsNotRewritten) {
  TempDir dir;
  const auto path = dir / "photo.xmp";
  ASSERT_EQ(create_keyword_sidecar(path, {"Holiday", "Places|France|Paris"}),
            SidecarAction::created);
  const std::string created = read_file(path);
  // The time must be set back before the identity is taken. Only whole seconds are compared below,
  // so a rewrite within the second of creation would otherwise pass unnoticed.
  age(path);
  const auto before = identity(path);

  // The answer is updated even though nothing is written: it means that the sidecar holds the
  // keywords. Their order does not matter.
  EXPECT_EQ(write_keyword_sidecar(path, {"Places|France|Paris", "Holiday"}),
            SidecarAction::updated);
  // A shorter list removes nothing, so the hierarchy and Paris from the first call stay in the
  // file.
  EXPECT_EQ(write_keyword_sidecar(path, {"Holiday"}), SidecarAction::updated);
  const auto after = identity(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(read_file(path), created);
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"photo.xmp"});
}

TEST(Xmp, UnrecognisedSidecarsAreLeftAlone) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string valid = kPacketHead + "  <rdf:Description rdf:about=\"\"/>\n" + kPacketFoot;
  // The bytes are gathered in a std::string because every second one is zero, and a C string would
  // end at the first of them.
  std::string utf16 = "\xFF\xFE";  // little-endian byte order mark, then each unit
  // Starts at the second "<", which is the x:xmpmeta tag, and so skips the line with the byte
  // order mark. What remains is ASCII, where each character followed by a zero byte is its UTF-16
  // little-endian unit.
  for (const char c : valid.substr(valid.find('<', 1))) {
    utf16 += c;
    utf16 += '\0';
  }
  // In the invalid UTF-8 case, 0xC3 opens a sequence of two bytes, but 0x28 is not a continuation
  // byte. The later cases are well encoded and fail on the layout of a property instead.
  const Case cases[] = {
      {"empty file", ""},
      {"UTF-16", utf16},
      {"UTF-16 without a byte order mark", utf16.substr(2)},
      {"invalid UTF-8", "<rdf:Description rdf:about=\"\" dc:title=\"\xC3\x28\"/>"},
      {"self-closing subject", kPacketHead + "  <rdf:Description rdf:about=\"\" " + kDc +
                                   ">\n   <dc:subject/>\n" + "  </rdf:Description>\n" +
                                   kPacketFoot},
      {"subject as a sequence",
       kPacketHead + "  <rdf:Description rdf:about=\"\" " + kDc +
           ">\n   <dc:subject><rdf:Seq><rdf:li>a</rdf:li></rdf:Seq></dc:subject>\n" +
           "  </rdf:Description>\n" + kPacketFoot},
      // The subject can be completed, but the hierarchy cannot: nothing is written.
      {"hierarchy as a sequence",
       kPacketHead + "  <rdf:Description rdf:about=\"\" " + kDc + " " + kLr +
           ">\n   <lr:hierarchicalSubject><rdf:Seq/></lr:hierarchicalSubject>\n" +
           "  </rdf:Description>\n" + kPacketFoot},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "photo.xmp";
    write_file(path, c.bytes);
    EXPECT_EQ(write_keyword_sidecar(path, {"Holiday", "Places|France|Paris"}),
              SidecarAction::skipped)
        << c.name;
    // Besides the answer, the bytes and the folder listing are checked, so a partial merge or a
    // part file left behind would also fail.
    EXPECT_EQ(read_file(path), c.bytes) << c.name;
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"photo.xmp"}) << c.name;
  }

  TempDir dir;
  // This function only completes sidecars: where create would make a new file, a missing path is
  // skipped here.
  EXPECT_EQ(write_keyword_sidecar(dir / "missing.xmp", {"Holiday"}), SidecarAction::skipped);
  fs::create_directory(dir / "folder.xmp");
  EXPECT_EQ(write_keyword_sidecar(dir / "folder.xmp", {"Holiday"}), SidecarAction::skipped);
}

TEST(Xmp, PartFileThatCannotBeWritten) {
  TempDir dir;
  const auto path = dir / "photo.xmp";
  const std::string original = kPacketHead + "  <rdf:Description rdf:about=\"\"/>\n" + kPacketFoot;
  write_file(path, original);
  // A folder at the part file's name blocks the write whatever rights the test runs with, which
  // permission bits would not do for root.
  fs::create_directory(part_path(path, PartName::sidecar));
  EXPECT_EQ(write_keyword_sidecar(path, {"Holiday"}), SidecarAction::skipped);
  EXPECT_EQ(read_file(path), original);
  EXPECT_TRUE(fs::is_directory(part_path(path, PartName::sidecar)));
}

// Every real sidecar is completed, or left byte for byte as it was; a
// completed one must still read in exiftool with all it held and ours added.
TEST(Xmp, RealSidecars) {
  const fs::path folder = test::realdata_dir() / "sidecar";
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  const std::vector<std::string> keywords = {"Trovana test", "Places|France|Paris", "Tom & Jerry"};
  // Gives "Trovana test", "Paris" and "Tom & Jerry" as the flat list, and Places|France|Paris
  // alone as the hierarchy.
  const auto ours = leaf_keywords(keywords);
  const auto our_hierarchy = hierarchical_keywords(keywords);

  // What the layouts of these files lead to, so that a regression that skips
  // everything (or completes a layout it must not) shows.
  const std::map<std::string, SidecarAction> expected = {
      {"_27A1417.CR2.xmp", SidecarAction::skipped},          // digiKam: empty rdf:Seq subject
      {"IMG_5910.xmp", SidecarAction::updated},              // Lightroom
      {"iphone-export-2.xmp", SidecarAction::skipped},       // subject as rdf:Seq
      {"issue_851_poc.xmp", SidecarAction::skipped},         // not UTF-8
      {"exiv2-bug1112.xmp", SidecarAction::updated},         // self-closing description
      {"fstop-favorite.xmp", SidecarAction::updated},        // self-closing description
      {"jPhotoTagger-example.xmp", SidecarAction::updated},  // CRLF line ends
  };

  std::vector<fs::path> sidecars;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".xmp")
      sidecars.push_back(entry.path());
  // Sorting keeps the printed table in the same order from run to run.
  std::sort(sidecars.begin(), sidecars.end());
  ASSERT_FALSE(sidecars.empty());

  TempDir dir;
  int updated = 0;
  for (const auto& original : sidecars) {
    const std::string name = original.filename().string();
    // The path below the data folder is kept, so files with the same name in different subfolders
    // do not collide in the one temporary folder.
    const auto copy = dir / fs::relative(original, folder);
    fs::create_directories(copy.parent_path());
    fs::copy_file(original, copy);
    const std::string before_bytes = read_file(original);

    const SidecarAction action = write_keyword_sidecar(copy, keywords);
    std::printf("%-55s %s\n", fs::relative(original, folder).c_str(), action_name(action));
    // The table is looked up by file name alone. A file that is not in it may be updated or
    // skipped, but still has to pass the checks that follow.
    if (expected.count(name)) {
      EXPECT_EQ(action, expected.at(name)) << name;
    }
    // Holds for both answers: neither a finished nor a refused write may leave its part file.
    EXPECT_FALSE(fs::exists(part_path(copy, PartName::sidecar))) << name;
    if (action == SidecarAction::skipped) {
      EXPECT_EQ(read_file(copy), before_bytes) << name;
      continue;
    }
    // Only created is left to rule out here, and that would be wrong for a copy that already
    // existed.
    ASSERT_EQ(action, SidecarAction::updated) << name;
    ++updated;

    const auto before = read_with_exiftool(original);
    const auto after = read_with_exiftool(copy);
    EXPECT_EQ(after.error, "") << name;
    // The verdict is compared with the one on the original instead of with "OK", since a real file
    // may have complaints of its own; the merge must not add or change any.
    EXPECT_EQ(after.validate, before.validate) << name << ": " << after.warning;
    EXPECT_EQ(after.warning, before.warning) << name;
    EXPECT_TRUE(holds_all(after.subjects, before.subjects)) << name;
    EXPECT_TRUE(holds_all(after.hierarchical, before.hierarchical)) << name;
    EXPECT_TRUE(holds_all(after.subjects, ours)) << name;
    EXPECT_TRUE(holds_all(after.hierarchical, our_hierarchy)) << name;

    // A second pass finds everything there and leaves the file alone.
    const std::string merged = read_file(copy);
    EXPECT_EQ(write_keyword_sidecar(copy, keywords), SidecarAction::updated) << name;
    EXPECT_EQ(read_file(copy), merged) << name;
  }
  // Without this, a run in which each file was skipped could pass the loop whenever none of the
  // files named in the table were present.
  EXPECT_GT(updated, 0);
}

}  // namespace
}  // namespace trovana
