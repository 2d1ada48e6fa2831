// The quick road of the road of one thread.
//
// Most blocks are a short program and a few values, and stand whole in the
// buffer. Such a block is read here in one pass, with the reader's place in
// a register: its END is found first, then its count and values are read,
// then its program is carried out as it is read, on all its values at once
// (rows.hpp), which costs less than compiling it. A block that it does not
// take is declined before anything is written: a token that is not a
// command word, END or a plain number followed by a blank, and any token
// that reaches the end of the data (it may go on in the next block). The
// general road then reads the block from its start, with every diagnostic
// and every rule of the reader; --explain, whose lines name the kind of
// each failure, takes the general road throughout. A batch of more values
// than a row holds, or one whose program grows the stack deeper than the
// rows, is compiled from the same reader instead and read by the batch
// reader; at a word that the quick reader does not take there, the
// general road reads on from that word.
#pragma once

#include "session.hpp"

namespace stackrun::serial {

enum class quick {
  declined,        // nothing read: the general road reads the block
  taken,           // the whole block answered
  unwritten,       // the write that made room for its answers failed
  failed,          // the batch failed, with a report
  mid_program,     // the general road reads on from a word inside the program
  buffer_drained,  // nothing but blanks left in the buffer
};

// Blocks, one after another, while the quick road takes them and the
// output holds; what it returns says where the general road goes on.
quick quick_blocks(session& s, report& r);

}  // namespace stackrun::serial
