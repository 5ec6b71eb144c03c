// What the end-to-end tests share: the build products they run, the program's texts as code
// page 936 bytes, and a test base that gives each test a fresh folder and a started Brantle.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Driver.h"

namespace e2e {

// The program's texts, as the binary holds them (code page 936). A text of the log that holds
// a number or a path is built by the functions below.
extern const char kAddEntries[];        // 请添加文件或者目录
extern const char kNotice[];            // 提示
extern const char kError[];             // 错误
extern const char kSigAnnounce[];       // \r\n---正在生成IDA.sig文件，请等待...
extern const char kExcFound[];          // \r\n---产生了err和exc文件，正在处理，请稍后...
extern const char kExcDone[];           // \r\n---ecx文件处理完毕，重新生成IDA.sig!
extern const char kSigFailed[];         // \r\n---IDA.sig生成失败!
extern const char kNoPatFile[];         // tempfile目录里没有pat文件，生成失败!
extern const char kComplete[];          // sig文件生成完成!

std::string PatAnnounce(int n);                    // \r\n---正在生成<n>.pat文件,请等待...
std::string PatDone(int n);                        // \r\n---<n>.pat生成成功!
std::string PatFailed(int n);                      // \r\n---<n>.pat生成失败!
std::string SigDone(const std::string& output);    // the success text without a collision
std::string RerunDone(const std::string& output);  // the success text after the rerun, with its closing line

// The exclusions file's header line that the collision stage cuts through.
extern const char kExcMarker[];

// Build products, as Windows paths.
std::string BrantleExe();
std::string PcfExe();
std::string SigmakeExe();
std::string StandInExe();
std::string DriveExe();
std::string FixtureLibrary(const std::string& name);   // alpha, beta, left, right, lto
std::string SampleLibrary(const std::string& name);    // strkit, memkit

// The log lines that the Add button leaves for entries: each entry and a line break.
std::string EntryLines(const std::vector<std::string>& entries);

// The module names in a signature file (every name of every module); false when it cannot
// be read. Names that flag an excluded collision group are given as "?(collision)".
bool SignatureNames(const std::string& path, std::vector<std::string>& names, std::string& error);

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override;

    // <test build folder>\runs\<test name>, emptied for this test.
    std::string root;
    // root\dist: the working folder Brantle runs in (made by LayOut).
    std::string work;

    // Lays out work with these tool files (empty: left out); fails the test on error.
    void LayOut(const std::string& pcf, const std::string& sigmake);
    // Makes root\<relative> and copies the fixture library there as <name>; returns its path.
    std::string PlaceLibrary(const std::string& fixture, const std::string& relative);
    // Starts Brantle in work and adds the entries; fails the test on error.
    void StartWithEntries(BrantleRun& run, const std::vector<std::string>& entries);
    // The names in work\tempfile.
    std::vector<std::string> TempfileNames() const;
    std::string OutputPath() const;   // <work>\tempfile\IDA.sig, the default output path
    std::string PcfPath() const;      // <work>\flair68\bin\win\pcf.exe
    std::string SigmakePath() const;  // <work>\flair68\bin\win\sigmake.exe
    // Puts the stand-in in as flair68\bin\win\<tool>.exe, with <tool>.cfg holding config; with
    // forward, the real tool is put beside it as <tool>-real.exe and runs after the config.
    void UseStandIn(const std::string& tool, const std::string& config, bool forward);
};

}  // namespace e2e
