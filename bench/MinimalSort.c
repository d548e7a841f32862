/* The reference for the process-cost benchmark: the least a C program must do for the same
 * visible run. It writes the prompt, reads the budget line, sorts the nine numbers and writes
 * the result, with the same bytes on standard output as qsortt. */
#include <stdio.h>
#include <stdlib.h>

static int compareLongs(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

int main(void) {
  long list[9] = {2, 9, 5, 7, 1, 3, 4, 8, 6};
  char line[256];
  fputs("Digite o numero de threads\r\n", stdout);
  if (!fgets(line, sizeof line, stdin)) {
    fputs("minimal_sort: <stdin>: hGetLine: end of file\n", stderr);
    return 1;
  }
  (void)strtol(line, NULL, 10);
  qsort(list, 9, sizeof list[0], compareLongs);
  putchar('[');
  for (int i = 0; i < 9; ++i) printf(i ? ",%ld" : "%ld", list[i]);
  fputs("]\r\n", stdout);
  return 0;
}
