// How a run places its text on the screen: the fixed layout of the 80x25
// screen, the beginning of every stop and a line centred on a row.
#pragma once

#include <string_view>

#include "upgrade/rules/text.h"
#include "upgrade/run_context.h"

namespace upgrade {

// The colours of the fixed texts (the console's 16 colours).
namespace color {
inline constexpr int LightBlue = 9;
inline constexpr int LightGreen = 10;
inline constexpr int LightCyan = 11;
inline constexpr int LightRed = 12;
inline constexpr int Yellow = 14;
inline constexpr int White = 15;
}  // namespace color

// Where a fixed text stands (row and column from 1) and its colour. Centred:
// the column follows from the text's length (CenterColumn). The texts that
// set no colour of their own (the level, the right half from row 8, the
// sending lines) show the colour last set: the one given here, or light red
// after the "Request declined." of a caller without answers.
struct Place {
  int row;
  int column;
  int color;
};
inline constexpr int Centred = 0;

// The screen of a run, top to bottom. The left half of the frame holds the
// caller and the request, the right half what the run did.
namespace layout {
using namespace color;
// clang-format off
//                       row  column   colour      the text
inline constexpr Place Banner          { 1, Centred, Yellow};     // "Quorvane v2.00 of 5/22/1994."
// The frame, its top line on row 3 where the banner leaves the cursor,
// divided below row 5 and down column 40; its bottom line on row 13.
inline constexpr Place FrameTop        { 3,  1, LightBlue};
inline constexpr int FrameDividerRow = 6;
inline constexpr int FrameBottomRow = 13;
inline constexpr Place CallerName      { 4,  2, LightCyan};
inline constexpr Place LanOn           { 4, 42, LightRed};        // "LAN Locking ON!"
inline constexpr Place NoLan           { 4, 42, Yellow};          // "No LAN Present"
inline constexpr Place QuickIndexOff   { 4, 59, LightRed};        // "[Quick Index Inact]"
inline constexpr Place QuickIndexOn    { 4, 61, LightCyan};       // "[Quick Index]"
inline constexpr Place CallerLevel     { 5,  2, LightCyan};       // "Level A"
inline constexpr int CallerNumberEnd = 39;                        // "User N" ends before it, row 5
inline constexpr Place Questionnaire   { 7,  2, White};           // "Questionnaire N"
inline constexpr Place Outcome         { 7, 42, LightCyan};       // light red after "Request declined."
inline constexpr Place Request         { 8,  2, LightCyan};       // "Requesting an upgrade ..."
inline constexpr Place Action          { 8, 42, LightCyan};       // "Upgrading ...", "Discarding ..."
inline constexpr Place Moving          { 9, 42, LightCyan};       // "Moving answers into the Master file."
inline constexpr Place Declined        {10,  2, LightRed};        // "Request declined."
inline constexpr Place Accepted        {10,  2, LightGreen};      // "<<< Request Accepted >>>"
inline constexpr Place ReportSent      {10, 42, LightCyan};       // "Sending Message to Sysop"
inline constexpr Place PrivateSent     {11, 42, LightCyan};       // "Sending Private Message to User"
inline constexpr Place AnnouncementSent{12, 42, LightCyan};       // "Sending Announcement to All"
inline constexpr Place CallerNotFound  {13, Centred, LightRed};   // "I could not find ..."
inline constexpr Place Thanks          {14, Centred, Yellow};     // the cursor first to column 1
inline constexpr Place StopMessage     {22, Centred, LightRed};   // "... could not be found - ABORTING"
// clang-format on
}  // namespace layout

// The colour of stops and error reports (light red).
inline constexpr int StopColor = layout::StopMessage.color;

// How every stop begins: two beeps, an empty line and StopColor.
void BeginStop(RunContext& context);

// Places the text centred on the row (see CenterColumn) and prints it as a
// line in the current colour. A text of 77 characters or more, or a row off
// the screen, is failure 5. CenterPrint (step.h) does it as a step.
void PlaceCentered(RunContext& context, std::string_view text, int row);

}  // namespace upgrade
