// The examples of the README and of the manual page, run through vok-sim.
//
// An example is a command line that begins with "$ ", followed by what the
// program prints: in the README inside ```console blocks, in the manual page
// inside .EX/.EE blocks.  The simulated clocks are set by comments that the
// reader does not see:
//
//     <!-- clocks: system 2001-10-09 09:05:03.541 rtc 2001-10-09 09:05:01.000 -->
//     .\" clocks: system 2003-03-10 12:00:35.500
//
// optionally followed by "deny-set" (setting a clock fails as without
// privilege) or "no-rtc" (there is no RTC device).  Every command after such a
// comment starts with the clocks at that moment, as if no time had passed,
// until a command sets a clock; from there the clocks run on from what it set.
// The calibration file carries over from one example to the next, so that a
// calibration can be shown step by step.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Clocks {
    LocalMoment system{};
    std::optional<LocalMoment> rtc;
    bool deny_set = false;
    bool no_rtc = false;
};

struct Example {
    std::string where;  // file:line of the command, for the failure message
    std::vector<std::string> arguments;
    bool shows_status = false;  // the command ends in "; echo $?"
    std::string expected;
};

struct Step {
    std::optional<Clocks> clocks;
    std::optional<Example> example;
};

struct Document {
    std::vector<Step> steps;
    std::vector<std::string> problems;  // lines the test cannot run as written
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

bool parse_moment(const std::string& date, const std::string& time, LocalMoment* out) {
    int millisecond = 0;
    int count = std::sscanf((date + " " + time).c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &out->year, &out->month,
                            &out->day, &out->hour, &out->minute, &out->second, &millisecond);
    out->millisecond = millisecond;
    return count == 6 || count == 7;
}

// "system DATE TIME [rtc DATE TIME] [deny-set] [no-rtc]"
bool parse_clocks(const std::string& text, Clocks* out) {
    std::vector<std::string> words = words_of(text);
    bool has_system = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if ((words[i] == "system" || words[i] == "rtc") && i + 2 < words.size()) {
            LocalMoment moment{};
            if (!parse_moment(words[i + 1], words[i + 2], &moment)) return false;
            if (words[i] == "system") {
                out->system = moment;
                has_system = true;
            } else {
                out->rtc = moment;
            }
            i += 2;
        } else if (words[i] == "deny-set") {
            out->deny_set = true;
        } else if (words[i] == "no-rtc") {
            out->no_rtc = true;
        } else {
            return false;
        }
    }
    return has_system;
}

// "[sudo ]vok ARGUMENTS[; echo $?]": a plain command, which the test runs
// without a shell.  sudo only tells the reader that the command needs the
// privilege; the simulated clocks need none.
bool parse_command(std::string line, Example* out) {
    const std::string status_suffix = "; echo $?";
    if (line.size() > status_suffix.size() &&
        line.compare(line.size() - status_suffix.size(), std::string::npos, status_suffix) == 0) {
        out->shows_status = true;
        line.erase(line.size() - status_suffix.size());
    }
    if (line.find_first_of(";|&<>`$'\"\\*") != std::string::npos) return false;
    std::vector<std::string> words = words_of(line);
    if (!words.empty() && words[0] == "sudo") words.erase(words.begin());
    if (words.empty() || words[0] != "vok") return false;
    out->arguments.assign(words.begin() + 1, words.end());
    return true;
}

// Collects the examples of one block: `lines` with their line numbers.
void add_block(const std::string& name, const std::vector<std::pair<int, std::string>>& lines, Document* document) {
    for (const auto& [number, line] : lines) {
        std::string where = name + ":" + std::to_string(number);
        if (starts_with(line, "$ ")) {
            Example example;
            example.where = where;
            if (!parse_command(line.substr(2), &example)) {
                document->problems.push_back(where + ": not a plain vok command: " + line);
            }
            document->steps.push_back(Step{std::nullopt, example});
        } else if (document->steps.empty() || !document->steps.back().example) {
            document->problems.push_back(where + ": output before any command: " + line);
        } else {
            document->steps.back().example->expected += line + "\n";
        }
    }
}

void add_clocks(const std::string& where, const std::string& text, Document* document) {
    Clocks clocks;
    if (!parse_clocks(text, &clocks)) {
        document->problems.push_back(where + ": cannot read the clocks: " + text);
        return;
    }
    document->steps.push_back(Step{clocks, std::nullopt});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

Document parse_markdown(const std::string& text, const std::string& name) {
    Document document;
    std::vector<std::string> lines = lines_of(text);
    const std::string clocks_open = "<!-- clocks:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        int number = static_cast<int>(i + 1);
        if (starts_with(line, clocks_open)) {
            std::size_t close = line.find("-->");
            if (close == std::string::npos) {
                document.problems.push_back(name + ":" + std::to_string(number) + ": unclosed comment");
                continue;
            }
            add_clocks(name + ":" + std::to_string(number), line.substr(clocks_open.size(), close - clocks_open.size()),
                       &document);
        } else if (line == "```console") {
            std::vector<std::pair<int, std::string>> block;
            for (++i; i < lines.size() && lines[i] != "```"; ++i) block.emplace_back(static_cast<int>(i + 1), lines[i]);
            if (i == lines.size())
                document.problems.push_back(name + ":" + std::to_string(number) + ": unclosed block");
            add_block(name, block, &document);
        }
    }
    return document;
}

// The few escapes that the manual page's examples use.
bool unescape_roff(const std::string& text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
        } else if (text.compare(i, 2, "\\-") == 0) {
            *out += '-';
            i += 1;
        } else if (text.compare(i, 2, "\\e") == 0) {
            *out += '\\';
            i += 1;
        } else if (text.compare(i, 2, "\\&") == 0) {
            i += 1;
        } else if (text.compare(i, 4, "\\(aq") == 0) {
            *out += '\'';
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

Document parse_manual_page(const std::string& text, const std::string& name) {
    Document document;
    std::vector<std::string> lines = lines_of(text);
    const std::string clocks_comment = ".\\\" clocks:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int number = static_cast<int>(i + 1);
        if (starts_with(lines[i], clocks_comment)) {
            add_clocks(name + ":" + std::to_string(number), lines[i].substr(clocks_comment.size()), &document);
        } else if (lines[i] == ".EX") {
            std::vector<std::pair<int, std::string>> block;
            for (++i; i < lines.size() && lines[i] != ".EE"; ++i) {
                std::string where = name + ":" + std::to_string(i + 1);
                std::string plain;
                if (starts_with(lines[i], ".") || !unescape_roff(lines[i], &plain)) {
                    document.problems.push_back(where + ": cannot read as plain text: " + lines[i]);
                }
                block.emplace_back(static_cast<int>(i + 1), plain);
            }
            if (i == lines.size()) document.problems.push_back(name + ":" + std::to_string(number) + ": unclosed .EX");
            // A block that does not begin with a command is a script for the
            // reader to adapt, not an example of output.
            if (!block.empty() && starts_with(block.front().second, "$ ")) add_block(name, block, &document);
        }
    }
    return document;
}

std::string clocks_state(const Clocks& clocks) {
    std::string state = system_at(clocks.system);
    if (clocks.rtc) state += rtc_at(*clocks.rtc);
    if (clocks.deny_set) state += "deny_set=1\n";
    if (clocks.no_rtc) state += "rtc_missing=1\n";
    return state;
}

// Runs every example of a document in order and compares what vok-sim
// prints, standard output then standard error, with what the document shows.
void run_document(const Document& document) {
    for (const std::string& problem : document.problems) ADD_FAILURE() << problem;
    SimDirectory sim;
    std::optional<Clocks> clocks;
    for (const Step& step : document.steps) {
        if (step.clocks) {
            clocks = step.clocks;
            continue;
        }
        const Example& example = *step.example;
        std::string actual;
        bool clocks_set = false;
        // An example with clocks may run again, from the same clocks and
        // calibration file, up to five times in all: a loaded machine can
        // make vok-sim start so late that a hundredth or a second has
        // turned, or leave the RTC's edge in doubt so that -s and -tt meet a
        // later one.  A wrong text is wrong every time.
        const bool had_calibration = std::filesystem::exists(sim.calibration());
        const std::string calibration_before = had_calibration ? read_file(sim.calibration()) : "";
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string state;
            if (clocks) {
                state = clocks_state(*clocks);
                write_file(sim.state(), state);
            }
            if (had_calibration) {
                write_file(sim.calibration(), calibration_before);
            } else {
                std::filesystem::remove(sim.calibration());
            }
            RunResult result = sim.run(example.arguments);
            actual = result.out + result.err;
            if (example.shows_status) actual += std::to_string(result.code) + "\n";
            clocks_set = clocks && read_file(sim.state()) != state;
            if (actual == example.expected || !clocks) break;
        }
        EXPECT_EQ(example.expected, actual) << example.where;
        if (clocks_set) clocks.reset();
    }
}

TEST(DocumentExamplesTest, ReadmeShowsWhatVokPrints) {
    Document document = parse_markdown(read_file(VOK_README_PATH), "README.md");
    ASSERT_FALSE(document.steps.empty()) << "no examples found in " << VOK_README_PATH;
    run_document(document);
}

TEST(DocumentExamplesTest, ManualPageShowsWhatVokPrints) {
    Document document = parse_manual_page(read_file(VOK_MANUAL_PAGE_PATH), "vok.1");
    ASSERT_FALSE(document.steps.empty()) << "no examples found in " << VOK_MANUAL_PAGE_PATH;
    run_document(document);
}

// The reading of the documents itself: a mistake here would let examples go
// unchecked.
TEST(DocumentExamplesTest, ExamplesAreReadFromBothFormats) {
    Document markdown = parse_markdown(
        "text\n<!-- clocks: system 2001-10-09 09:05:03.541 rtc 2001-10-09 09:05:01 deny-set -->\n"
        "```sh\nvok -q -eh; hour=$?\n```\n"
        "```console\n$ vok -b\n9:05:03 9/10/01\n$ sudo vok -q -eh; echo $?\n9\n$ vok 12:30 | cat\n```\n",
        "md");
    ASSERT_EQ(markdown.steps.size(), 4u);
    ASSERT_TRUE(markdown.steps[0].clocks);
    EXPECT_EQ(markdown.steps[0].clocks->system.millisecond, 541);
    EXPECT_EQ(markdown.steps[0].clocks->rtc->second, 1);
    EXPECT_TRUE(markdown.steps[0].clocks->deny_set);
    EXPECT_FALSE(markdown.steps[0].clocks->no_rtc);
    EXPECT_EQ(markdown.steps[1].example->arguments, std::vector<std::string>{"-b"});
    EXPECT_EQ(markdown.steps[1].example->expected, "9:05:03 9/10/01\n");
    EXPECT_EQ(markdown.steps[2].example->arguments, (std::vector<std::string>{"-q", "-eh"}));
    EXPECT_TRUE(markdown.steps[2].example->shows_status);
    EXPECT_EQ(markdown.steps[2].example->expected, "9\n");
    ASSERT_EQ(markdown.problems.size(), 1u);
    EXPECT_NE(markdown.problems[0].find("md:11: not a plain vok command"), std::string::npos);

    Document page = parse_manual_page(
        ".\\\" clocks: system 2003-03-10 12:00:35.500\n.EX\n$ sudo vok \\-r 12:00\n\n\\&.x \\e\n.EE\n"
        ".EX\nvok \\-q; step=$?\n.EE\n.EX\n$ vok\n\\fBbold\\fR\n.EE\n",
        "page");
    ASSERT_EQ(page.steps.size(), 3u);
    EXPECT_EQ(page.steps[0].clocks->system.hour, 12);
    EXPECT_EQ(page.steps[1].example->arguments, (std::vector<std::string>{"-r", "12:00"}));
    EXPECT_EQ(page.steps[1].example->expected, "\n.x \\\n");
    ASSERT_EQ(page.problems.size(), 1u);
    EXPECT_NE(page.problems[0].find("page:12: cannot read as plain text"), std::string::npos);

    Document broken = parse_markdown("<!-- clocks: system tomorrow -->\n```console\nstray\n", "bad");
    EXPECT_EQ(broken.problems.size(), 3u);
}

}  // namespace
