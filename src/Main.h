// Module Main: the program's driver and its two text formats.
//
// main() is the entry action that start-up runs as the main task: prompt, read the budget
// line, sort the fixed list with quickSortT through a slot, print the result line.
// readBudget() is the budget text format, showIntegerList() the result text format.
#pragma once

#include "runtime/base/CompactText.h"
#include "runtime/base/Text.h"
#include "src/Integer.h"
#include "src/List.h"

namespace app {

// The whole run of the program, on the main task.
void main();

// The budget written on `line` (without its line end). Raises
// rt::ErrorCall("Prelude.read: no parse") for a line the budget format does not accept.
Int readBudget(const rt::Text& line);
Int readBudget(const rt::CompactText& line);  // the line as read, the same rules

// "[e1,e2,...]" with every element in decimal, no blanks; "[]" for the empty list.
rt::Text showIntegerList(const List<Integer>& list);

}  // namespace app
