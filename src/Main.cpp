// The driver: the program's visible run, from the prompt to the result line.
//
// It owns two slots for the length of one run: listSlot (the list going in, the sorted
// list coming back) and doneSlot (quickSortT's completion signal). It forks nothing and
// catches nothing: every failure ends the run and is reported by start-up.
#include "src/Main.h"

#include "runtime/io/Handle.h"
#include "runtime/sched/Slot.h"
#include "src/QuickSortT.h"

namespace app {
namespace {

const rt::Text kPrompt = U"Digite o numero de threads";

// The list every run sorts.
List<Integer> inputList() {
  return {2, 9, 5, 7, 1, 3, 4, 8, 6};
}

}  // namespace

void main() {
  rt::putStrLn(kPrompt);
  const Int budget = readBudget(rt::getLine());
  const rt::Slot<List<Integer>> listSlot = rt::newEmptySlot<List<Integer>>();
  rt::putSlot(listSlot, inputList());
  const rt::Slot<Int> doneSlot = rt::newEmptySlot<Int>();
  quickSortT(listSlot, doneSlot, budget);
  rt::takeSlot(doneSlot);
  const List<Integer> sorted = rt::readSlot(listSlot);
  rt::putStrLn(showIntegerList(sorted));
}

}  // namespace app
