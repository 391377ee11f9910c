/*
 * Stores an expression node's value, recycles nodes through one shared pool, releases, copies and
 * serializes node trees. A node keeps its value in a byte buffer written and read with the
 * fixed-width coders; `size` is the logical length and may be less than the buffer's capacity.
 * Take hands out reset nodes, and ReleaseExpTree detaches a whole tree and gives every node back.
 * The stream is a flat run of items, each a 4-byte length and its bytes, with child links kept as
 * offsets from the root record. WriteRecord and ReadTree must keep the same field order; the
 * reader only accepts children that start exactly where the previous record ended.
 */
#include "engine/sql/exp_token.h"

#include <cstring>

#include "engine/base/coding.h"

namespace tabula {

// The value buffer starts as kExpValueBufferSize zero bytes, so the fixed-width getters can always
// read their 2, 4 or 8 bytes.
TExpToken::TExpToken() : value_(kExpValueBufferSize, 0) {}

void TExpToken::Reset() {
  text.clear();
  kind = nkNone;
  op = opNone;
  optimize_level = 0;
  optimize_flags = 0;
  estimated_count = -1;
  estimated_cost = -1;
  join_mark = 0;
  join_condition = 0;
  column_name.clear();
  field_number = 0;
  table_name.clear();
  source_table = nullptr;
  sub_query = nullptr;
  null = 0;
  parameter = 0;
  partial_length = 0;
  case_insensitive = 0;
  data_type = fldUnknown;
  subtype = fldstNone;
  size = 0;
  scale = 0;
  column_from_string = 0;
  saved_type = 0;
  saved_subtype = 0;
  saved_size = 0;
  saved_scale = 0;
  parent = nullptr;
  left = nullptr;
  right = nullptr;
  third = nullptr;
  arguments.clear();
  depth = 1;
  // SetSize may have grown the buffer for a long string; a recycled node goes back to the default
  // capacity so the pool does not keep large buffers alive, and is then zeroed.
  if (value_.size() != kExpValueBufferSize) {
    value_.resize(kExpValueBufferSize);
    value_.shrink_to_fit();
  }
  std::memset(value_.data(), 0, value_.size());
}

// The buffer only ever grows; a smaller size keeps the capacity and the old bytes past `size`.
// After a 100-byte string, SetSize(4) leaves capacity 100 and size 4.
void TExpToken::SetSize(std::uint32_t new_size) {
  if (new_size > value_.size()) value_.resize(new_size, 0);
  size = new_size;
}

void TExpToken::SetStringValue(std::string_view value) {
  data_type = fldString;
  // The size counts the terminating NUL: "abc" gives size 4, bytes 'a' 'b' 'c' 0.
  SetSize(static_cast<std::uint32_t>(value.size() + 1));
  std::memcpy(value_.data(), value.data(), value.size());
  value_[value.size()] = 0;
  null = 0;
}

void TExpToken::SetBooleanValue(bool value) {
  data_type = fldBoolean;
  SetSize(2);
  // A boolean is a 16-bit 1 or 0 with size 2; BooleanValue treats any non-zero word as true.
  EncodeFixed16(value_.data(), value ? 1 : 0);
  null = 0;
}

void TExpToken::SetIntegerValue(std::int32_t value) {
  data_type = fldInteger;
  SetSize(4);
  // The value goes through uint32_t, so a negative integer round-trips through IntegerValue by
  // two's complement.
  EncodeFixed32(value_.data(), static_cast<std::uint32_t>(value));
  null = 0;
}

void TExpToken::SetLargeIntValue(std::int64_t value) {
  data_type = fldLargeInt;
  SetSize(8);
  EncodeFixed64(value_.data(), static_cast<std::uint64_t>(value));
  null = 0;
}

void TExpToken::SetFloatValue(double value) {
  data_type = fldFloat;
  SetSize(8);
  EncodeDouble(value_.data(), value);
  null = 0;
}

std::string TExpToken::StringValue() const {
  // Reads up to the first NUL within the smaller of `size` and capacity; with no NUL the whole
  // limit is taken. Size 4 holding "abc\0" gives "abc".
  const std::size_t limit = size < value_.size() ? size : value_.size();
  const void* nul = std::memchr(value_.data(), 0, limit);
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - value_.data()) : limit;
  return std::string(reinterpret_cast<const char*>(value_.data()), length);
}

// Reads the first four bytes whatever data_type says; callers must check the type first.
std::int32_t TExpToken::IntegerValue() const {
  return static_cast<std::int32_t>(DecodeFixed32(value_.data()));
}

std::int64_t TExpToken::LargeIntValue() const {
  return static_cast<std::int64_t>(DecodeFixed64(value_.data()));
}

double TExpToken::FloatValue() const { return DecodeDouble(value_.data()); }

bool TExpToken::BooleanValue() const { return DecodeFixed16(value_.data()) != 0; }

void TExpToken::SetColumnName(std::string_view name) {
  // Names are passed through CutText with kExpMaxNameLength, the same bound ReadTree enforces on a
  // streamed column name.
  column_name = CutText(name, kExpMaxNameLength);
}

void TExpToken::SetTableName(std::string_view name) {
  table_name = CutText(name, kExpMaxNameLength);
}

// ---------------------------------------------------------------------------------------------

TExpTokenStack& TExpTokenStack::Instance() {
  // Never destroyed: nodes may be given back by static destructors of other units.
  static TExpTokenStack* pool = new TExpTokenStack();
  return *pool;
}

// The pool returned by Instance is heap-allocated and never deleted, so this destructor does not
// run for it.
TExpTokenStack::~TExpTokenStack() {
  for (TExpToken* node : nodes_) delete node;
}

// The lock covers only the pop; allocation and Reset run outside it to keep the critical section
// short.
TExpToken* TExpTokenStack::Take() {
  TExpToken* node = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!nodes_.empty()) {
      node = nodes_.back();
      nodes_.pop_back();
    }
  }
  if (node == nullptr) return new TExpToken();
  // A pooled node still carries its last use's fields, so it is reset here rather than in Give.
  node->Reset();
  return node;
}

void TExpTokenStack::Give(TExpToken* node) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The pool holds at most kMaxPooled nodes; extra nodes are deleted. Reserving the full cap
    // once means push_back never reallocates while the lock is held.
    if (nodes_.size() < kMaxPooled) {
      if (nodes_.capacity() < kMaxPooled) nodes_.reserve(kMaxPooled);
      nodes_.push_back(node);
      return;
    }
  }
  delete node;
}

// A snapshot only: other threads may Take or Give right after the lock is dropped.
std::size_t TExpTokenStack::PooledCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return nodes_.size();
}

// A null root is allowed. Only the root's subtree is released; parent pointers are not touched
// here, since Take resets them.
void ReleaseExpTree(TExpToken* root) {
  if (root == nullptr) return;
  TExpTokenStack& pool = TExpTokenStack::Instance();
  // An explicit work list instead of recursion: every node is detached from its parent's links
  // before it is given back, and its own children join the list. The list is kept per thread
  // so that releasing a tree allocates nothing once it has grown.
  thread_local std::vector<TExpToken*> work_list;
  std::vector<TExpToken*>& pending = work_list;
  const std::size_t base = pending.size();  // non-zero only if a release ever nested
  pending.push_back(root);
  // Stopping at `base` rather than at empty leaves any entries of an outer release on the list
  // untouched.
  while (pending.size() > base) {
    TExpToken* node = pending.back();
    pending.pop_back();
    // Children are queued before the links are cleared, so each node's subtree is reached once,
    // depth-first.
    if (node->left) pending.push_back(node->left);
    if (node->right) pending.push_back(node->right);
    if (node->third) pending.push_back(node->third);
    for (TExpToken* argument : node->arguments) {
      if (argument) pending.push_back(argument);
    }
    // Links are cleared before Give so a pooled node holds no pointers into nodes that may already
    // be handed out again.
    node->left = node->right = node->third = nullptr;
    node->arguments.clear();
    pool.Give(node);
  }
}

// ---------------------------------------------------------------------------------------------
// Expression stream

namespace {

// Every field, even a single byte, is an item: PutByte writes 5 bytes, a 4-byte length of 1 and
// the value.
void PutItem(std::string* out, const void* bytes, std::size_t count) {
  std::uint8_t length[4];
  EncodeFixed32(length, static_cast<std::uint32_t>(count));
  out->append(reinterpret_cast<const char*>(length), 4);
  out->append(static_cast<const char*>(bytes), count);
}

void PutByte(std::string* out, std::uint8_t value) { PutItem(out, &value, 1); }

void PutFixed16(std::string* out, std::uint16_t value) {
  std::uint8_t bytes[2];
  EncodeFixed16(bytes, value);
  PutItem(out, bytes, 2);
}

void PutFixed32(std::string* out, std::uint32_t value) {
  std::uint8_t bytes[4];
  EncodeFixed32(bytes, value);
  PutItem(out, bytes, 4);
}

// The item at `item_offset` must have been written by PutFixed32, so four value bytes follow its
// prefix.
void PatchFixed32(std::string* out, std::size_t item_offset, std::uint32_t value) {
  // item_offset is where the item's length prefix starts; the value follows it.
  EncodeFixed32(reinterpret_cast<std::uint8_t*>(out->data()) + item_offset + 4, value);
}

// The links a node has in the stream. In the current form they are the node's own; the older
// form folds argument lists into left, right and third, and may hand a child an overriding
// right link.
struct TStreamLinks {
  const TExpToken* left = nullptr;
  const TExpToken* right = nullptr;
  const TExpToken* third = nullptr;
  // When set, the right link of `right` is replaced by this node in the stream, and so on
  // down a chain (IN value lists).
  std::vector<const TExpToken*> right_chain;
};

const TExpToken* Arg(const TExpToken& node, std::size_t index) {
  return index < node.arguments.size() ? node.arguments[index] : nullptr;
}

// Maps the argument list onto the older left/right/third layout. Without arguments the node's own
// links are kept.
TStreamLinks FoldedLinks(const TExpToken& node) {
  TStreamLinks links;
  links.left = node.left;
  links.right = node.right;
  links.third = node.third;
  if (node.arguments.empty()) return links;
  switch (node.op) {
    case opBetween:
    case opNotBetween:
    case opSubstring:
      links.left = Arg(node, 0);
      links.right = Arg(node, 1);
      // The third argument is chained onto the second's right link: for BETWEEN x AND y AND z,
      // left is x, right is y, and y's right becomes z in the stream.
      if (Arg(node, 2)) links.right_chain.push_back(Arg(node, 2));
      break;
    case opReplace:
      // REPLACE's arguments a0, a1, a2 come out as left a2, right a0, and a0's right link a1.
      links.left = Arg(node, 2);
      links.right = Arg(node, 0);
      if (Arg(node, 1)) links.right_chain.push_back(Arg(node, 1));
      break;
    case opPos:
    case opOccurs:
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth:
      links.left = Arg(node, 1);
      links.right = Arg(node, 0);
      break;
    case opCast:
      links.left = Arg(node, 0);
      links.right = Arg(node, 1);
      // CAST's third argument is chained only when a second exists, since it hangs off that second
      // argument's right link.
      if (Arg(node, 1) && Arg(node, 2)) links.right_chain.push_back(Arg(node, 2));
      break;
    case opIf:
      links.left = Arg(node, 0);
      links.right = Arg(node, 1);
      links.third = Arg(node, 2);
      break;
    case opLike:
    case opNotLike:
    case opInSelect:
    case opNotInSelect:
    case opRound:
      links.left = Arg(node, 0);
      links.right = Arg(node, 1);
      break;
    case opIn:
    case opNotIn:
      links.left = Arg(node, 0);
      links.right = Arg(node, 1);
      // For x IN (a, b, c) the arguments are [x, a, b, c]: left x, right a, then a's right b and
      // b's right c.
      for (std::size_t i = 2; i < node.arguments.size(); ++i) {
        links.right_chain.push_back(node.arguments[i]);
      }
      break;
    case opSum:
    case opRunSum:
    case opCount:
    case opMin:
    case opMax:
    case opAvg:
    case opUpper:
    case opLower:
    case opLength:
    case opAbs:
    case opExtractYear:
    case opExtractMonth:
    case opExtractWeek:
    case opExtractDay:
    case opExtractDayOfWeek:
    case opExtractDayOfYear:
    case opExtractHour:
    case opExtractMinute:
    case opExtractSecond:
      links.left = Arg(node, 0);
      break;
    default:
      break;  // COALESCE, IFNULL, TEXTSEARCH, TEXTOCCURS, LASTAUTOINC, IDENT_CURRENT: not folded
  }
  return links;
}

// Writes one record and its subtrees. `right_override`, when not empty, replaces this node's
// right link by its first entry, whose own right link continues with the rest.
void WriteRecord(const TExpToken& node, bool old_form, const TExpToken* const* right_override,
                 std::size_t override_count, std::string* out) {
  // The order of these items is the stream format; ReadTree reads the same sequence and fails on
  // any other.
  PutItem(out, node.text.data(), node.text.size());
  PutByte(out, node.kind);
  PutByte(out, node.op);
  PutByte(out, node.optimize_level);
  PutItem(out, node.column_name.data(), node.column_name.size());
  PutFixed16(out, node.field_number);
  // The written size is clamped to the buffer capacity so reading Value() stays inside it.
  const std::uint32_t size = node.size <= node.ValueCapacity()
                                 ? node.size
                                 : static_cast<std::uint32_t>(node.ValueCapacity());
  // The size appears twice, as its own item and as the value item's length; the reader requires
  // both to match.
  PutFixed32(out, size);
  PutItem(out, node.Value(), size);
  PutByte(out, node.null);
  PutFixed32(out, node.partial_length);
  PutByte(out, node.case_insensitive);
  PutByte(out, node.data_type);
  PutByte(out, node.subtype);
  PutByte(out, node.scale);
  // Child offsets are written as 0 and patched once the child's start is known. The root sits at
  // offset 0, so 0 can never be a child's offset and stands for no child.
  const std::size_t left_item = out->size();
  PutFixed32(out, 0);
  const std::size_t right_item = out->size();
  PutFixed32(out, 0);

  if (!old_form) {
    PutFixed32(out, static_cast<std::uint32_t>(node.arguments.size()));
    const std::size_t first_argument_item = out->size();
    PutFixed32(out, 0);
    if (node.left) {
      // Children follow their parent in pre-order (left, right, then arguments), each offset
      // counted from the root record.
      PatchFixed32(out, left_item, static_cast<std::uint32_t>(out->size()));
      WriteRecord(*node.left, false, nullptr, 0, out);
    }
    if (node.right) {
      PatchFixed32(out, right_item, static_cast<std::uint32_t>(out->size()));
      WriteRecord(*node.right, false, nullptr, 0, out);
    }
    for (std::size_t i = 0; i < node.arguments.size(); ++i) {
      // Only the first argument's offset is stored; the others follow back to back and the reader
      // reads `argument_count` records in a row.
      if (i == 0) PatchFixed32(out, first_argument_item, static_cast<std::uint32_t>(out->size()));
      WriteRecord(*node.arguments[i], false, nullptr, 0, out);
    }
    return;
  }

  TStreamLinks links = FoldedLinks(node);
  const TExpToken* right = links.right;
  const TExpToken* const* chain = links.right_chain.data();
  std::size_t chain_count = links.right_chain.size();
  // An override from the parent wins over the node's own folded right link and chain. Writing `a`
  // with override [b, c] makes b its right link, and b is written with override [c].
  if (override_count > 0) {
    right = right_override[0];
    chain = right_override + 1;
    chain_count = override_count - 1;
  }
  // The old form has a third-link item after right and no argument count, so its records have 17
  // items instead of 18.
  const std::size_t third_item = out->size();
  PutFixed32(out, 0);
  if (links.left) {
    PatchFixed32(out, left_item, static_cast<std::uint32_t>(out->size()));
    WriteRecord(*links.left, true, nullptr, 0, out);
  }
  if (right) {
    PatchFixed32(out, right_item, static_cast<std::uint32_t>(out->size()));
    WriteRecord(*right, true, chain, chain_count, out);
  }
  if (links.third) {
    PatchFixed32(out, third_item, static_cast<std::uint32_t>(out->size()));
    WriteRecord(*links.third, true, nullptr, 0, out);
  }
}

class TStreamReader {
 public:
  TStreamReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Reads the record at the current offset and its subtrees into a held tree.
  TExpTokenPtr ReadTree(std::uint32_t depth) {
    // The depth bound stops a damaged stream from driving the recursion arbitrarily deep; the read
    // then fails with null.
    if (depth > kMaxExpressionDepth) return nullptr;
    TExpTokenPtr node = NewExpToken();
    std::string_view bytes;
    if (!Item(&bytes)) return nullptr;
    node->text.assign(bytes);
    if (!Byte(&node->kind) || !Byte(&node->op) || !Byte(&node->optimize_level)) return nullptr;
    // A column name longer than kExpMaxNameLength is rejected, matching the limit SetColumnName
    // applies.
    if (!Item(&bytes) || bytes.size() > kExpMaxNameLength) return nullptr;
    node->column_name.assign(bytes);
    std::uint16_t field_number;
    if (!Fixed16(&field_number)) return nullptr;
    node->field_number = field_number;
    std::uint32_t size;
    if (!Fixed32(&size)) return nullptr;
    if (!Item(&bytes) || bytes.size() != size) return nullptr;
    node->SetSize(size);
    if (size > 0) std::memcpy(node->Value(), bytes.data(), size);
    std::uint32_t partial_length;
    if (!Byte(&node->null) || !Fixed32(&partial_length) || !Byte(&node->case_insensitive) ||
        !Byte(&node->data_type) || !Byte(&node->subtype) || !Byte(&node->scale)) {
      return nullptr;
    }
    node->partial_length = partial_length;
    std::uint32_t left_offset, right_offset, argument_count, first_argument_offset;
    if (!Fixed32(&left_offset) || !Fixed32(&right_offset) || !Fixed32(&argument_count) ||
        !Fixed32(&first_argument_offset)) {
      return nullptr;
    }
    if (left_offset != 0) {
      // A child must begin exactly at the current read position, as the writer's pre-order places
      // it; this turns away backward or forward jumps, so no record can be read twice or form a
      // cycle.
      if (left_offset != offset_) return nullptr;
      TExpTokenPtr child = ReadTree(depth + 1);
      if (!child) return nullptr;
      node->left = child.release();
    }
    if (right_offset != 0) {
      if (right_offset != offset_) return nullptr;
      TExpTokenPtr child = ReadTree(depth + 1);
      if (!child) return nullptr;
      node->right = child.release();
    }
    if (first_argument_offset != 0) {
      if (first_argument_offset != offset_) return nullptr;
      for (std::uint32_t i = 0; i < argument_count; ++i) {
        // Each argument record holds at least its 18 length prefixes; a count beyond what the
        // rest of the buffer can hold is damage, found before anything is allocated for it.
        if (size_ - offset_ < 4u * kExpStreamItemCount) return nullptr;
        TExpTokenPtr child = ReadTree(depth + 1);
        if (!child) return nullptr;
        node->arguments.push_back(child.release());
      }
    } else if (argument_count != 0) {
      return nullptr;
    }
    return node;
  }

  std::size_t Offset() const { return offset_; }

 private:
  // The first check makes `size_ - offset_ - 4` safe from underflow; a length larger than the rest
  // of the buffer fails instead of reading past it.
  bool Item(std::string_view* bytes) {
    if (size_ - offset_ < 4) return false;
    const std::uint32_t count = DecodeFixed32(data_ + offset_);
    if (count > size_ - offset_ - 4) return false;
    *bytes = std::string_view(reinterpret_cast<const char*>(data_ + offset_ + 4), count);
    offset_ += 4 + count;
    return true;
  }
  // A byte field must be an item of exactly length 1; Fixed16 and Fixed32 likewise need 2 and 4.
  bool Byte(std::uint8_t* value) {
    std::string_view bytes;
    if (!Item(&bytes) || bytes.size() != 1) return false;
    *value = static_cast<std::uint8_t>(bytes[0]);
    return true;
  }
  bool Fixed16(std::uint16_t* value) {
    std::string_view bytes;
    if (!Item(&bytes) || bytes.size() != 2) return false;
    *value = DecodeFixed16(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return true;
  }
  bool Fixed32(std::uint32_t* value) {
    std::string_view bytes;
    if (!Item(&bytes) || bytes.size() != 4) return false;
    *value = DecodeFixed32(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace

// The record is built in a fresh string and then appended, so a reader must be given the position
// where the root starts, not the start of `out`.
void WriteExpressionStream(const TExpToken& root, bool old_form, std::string* out) {
  // Offsets are relative to the root record.
  std::string stream;
  WriteRecord(root, old_form, nullptr, 0, &stream);
  out->append(stream);
}

// A null or empty buffer gives null. Bytes after the root's tree are not looked at.
TExpTokenPtr ReadExpressionStream(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return nullptr;
  TStreamReader reader(data, size);
  return reader.ReadTree(1);
}

// Recursive deep copy. The optimizer fields (level, flags, estimates) are not copied; source_table
// and sub_query are copied as pointers, so the copy shares what they point to.
TExpToken* CopyExpTree(const TExpToken* node) {
  if (node == nullptr) return nullptr;
  TExpTokenPtr copy = NewExpToken();
  copy->text = node->text;
  copy->kind = node->kind;
  copy->op = node->op;
  copy->join_mark = node->join_mark;
  copy->join_condition = node->join_condition;
  copy->column_name = node->column_name;
  copy->field_number = node->field_number;
  copy->table_name = node->table_name;
  copy->source_table = node->source_table;
  copy->sub_query = node->sub_query;
  copy->null = node->null;
  copy->parameter = node->parameter;
  copy->partial_length = node->partial_length;
  copy->case_insensitive = node->case_insensitive;
  copy->data_type = node->data_type;
  copy->subtype = node->subtype;
  copy->scale = node->scale;
  copy->column_from_string = node->column_from_string;
  copy->saved_type = node->saved_type;
  copy->saved_subtype = node->saved_subtype;
  copy->saved_size = node->saved_size;
  copy->saved_scale = node->saved_scale;
  copy->depth = node->depth;
  // The whole buffer is copied, not only `size` bytes, and `size` is restored afterwards because
  // SetSize set it to the capacity.
  copy->SetSize(static_cast<std::uint32_t>(node->ValueCapacity()));
  std::memcpy(copy->Value(), node->Value(), node->ValueCapacity());
  copy->size = node->size;
  copy->left = CopyExpTree(node->left);
  // Each child's parent is pointed at the copy; the copied root's own parent is left as
  // NewExpToken gave it.
  if (copy->left != nullptr) copy->left->parent = copy.get();
  copy->right = CopyExpTree(node->right);
  if (copy->right != nullptr) copy->right->parent = copy.get();
  copy->third = CopyExpTree(node->third);
  if (copy->third != nullptr) copy->third->parent = copy.get();
  for (const TExpToken* argument : node->arguments) {
    copy->arguments.push_back(CopyExpTree(argument));
    copy->arguments.back()->parent = copy.get();
  }
  return copy.release();
}

}  // namespace tabula
