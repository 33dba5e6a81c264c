#include "services/retrieval/rag_vector_index.hpp"

// The only translation unit that includes hnswlib: its headers define functions and globals
// that are not inline. Its own SIMD code is left out: with it, the graph's searches prefetch
// through the entry one past the end of a full link list, a read past the list's allocation.
// The inner product below is our own, with the same SSE loop.
#define NO_MANUAL_VECTORIZATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <hnswlib/hnswlib.h>
#pragma GCC diagnostic pop

#ifdef __SSE__
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::rag_vector_index {

namespace pg = platform::pg;
using platform::Uuid;

namespace {

constexpr std::string_view kIndexTarget = "zarvo_backend::services::rag_vector_index";

enum SourceKind : std::uint8_t { kNoKind = 0, kEntityKind = 1, kFileKind = 2 };

std::uint8_t kind_of(std::string_view text) {
  if (text == "entity") return kEntityKind;
  if (text == "file") return kFileKind;
  return kNoKind;
}

static_assert(kDimensions % 16 == 0);

// 1 − the dot product of two vectors of kDimensions floats: four products at a time summed
// into one register, sixteen per round, the four lanes added at the end.
float inner_product_distance(const void* a_bytes, const void* b_bytes, const void*) {
  const auto* a = static_cast<const float*>(a_bytes);
  const auto* b = static_cast<const float*>(b_bytes);
#ifdef __SSE__
  __m128 sum = _mm_set1_ps(0);
  for (std::size_t i = 0; i < kDimensions; i += 4)
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, sum);
  return 1.0f - (lanes[0] + lanes[1] + lanes[2] + lanes[3]);
#else
  float lanes[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < kDimensions; i += 4)
    for (std::size_t l = 0; l < 4; ++l) lanes[l] += a[i + l] * b[i + l];
  return 1.0f - (lanes[0] + lanes[1] + lanes[2] + lanes[3]);
#endif
}

}  // namespace

// Named, as the graph that holds it.
namespace index_detail {

// The inner-product space of the graph over kDimensions components.
class InnerProductSpace final : public hnswlib::SpaceInterface<float> {
 public:
  std::size_t get_data_size() override { return kDimensions * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return inner_product_distance; }
  void* get_dist_func_param() override { return &dimensions_; }

 private:
  std::size_t dimensions_ = kDimensions;
};

}  // namespace index_detail

namespace {

// The exact search's distance: the graph's own.
struct Kernel {
  hnswlib::DISTFUNC<float> distance = inner_product_distance;
  const void* param = nullptr;
};

const Kernel& kernel() {
  static const Kernel k;
  return k;
}

// Scales `v` to unit length in place; a zero vector, or one with a component that is not a
// finite number, becomes all zeros (it then scores 0 against everything).
void normalise(float* v) {
  double sum = 0;
  for (std::size_t i = 0; i < kDimensions; ++i) sum += double(v[i]) * double(v[i]);
  const bool usable = std::isfinite(sum) && sum > 0;
  const float scale = usable ? float(1.0 / std::sqrt(sum)) : 0.0f;
  for (std::size_t i = 0; i < kDimensions; ++i) v[i] = usable ? v[i] * scale : 0.0f;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

struct Index::Change {
  enum class Kind { Insert, Delete, Truncate } kind = Kind::Insert;
  Uuid id;
  std::uint8_t source_kind = kNoKind;
  std::optional<Uuid> entity_type_id;
  std::string absolute_path;
  std::vector<float> vector;  // normalised
};

// Named, not anonymous: Index::State holds the slots.
namespace index_detail {

// The slots: parallel arrays, the vectors contiguous. A delete moves the last slot into the
// hole, so slots stay dense.
struct Slots {
  std::vector<float> vectors;
  std::vector<Uuid> ids;
  std::vector<std::uint8_t> kinds;
  std::vector<std::uint32_t> types;  // 0: none, else 1 + the type's number
  std::vector<std::string> paths;
  std::unordered_map<Uuid, std::uint32_t> slot_of;
  std::unordered_map<Uuid, std::uint32_t> type_numbers;
  // The slots of each entity type (by type code), so a search by type visits only those;
  // `type_pos` is each slot's place in its type's list.
  std::vector<std::vector<std::uint32_t>> of_type{1};
  std::vector<std::uint32_t> type_pos;
  std::size_t entity_count = 0;  // slots of entity chunks

  std::size_t size() const { return ids.size(); }
  const float* vector(std::size_t slot) const { return vectors.data() + slot * kDimensions; }

  void reserve(std::size_t n) {
    vectors.reserve(n * kDimensions);
    ids.reserve(n);
    kinds.reserve(n);
    types.reserve(n);
    type_pos.reserve(n);
    paths.reserve(n);
    slot_of.reserve(n);
  }

  std::uint32_t type_code(const std::optional<Uuid>& type) {
    if (!type) return 0;
    auto [it, added] = type_numbers.emplace(*type, std::uint32_t(type_numbers.size()));
    if (added) of_type.emplace_back();
    return it->second + 1;
  }

  void join_type(std::size_t slot) {
    auto& list = of_type[types[slot]];
    type_pos[slot] = std::uint32_t(list.size());
    list.push_back(std::uint32_t(slot));
  }

  void leave_type(std::size_t slot) {
    auto& list = of_type[types[slot]];
    const std::uint32_t at = type_pos[slot];
    const std::uint32_t moved = list.back();
    list[at] = moved;
    type_pos[moved] = at;
    list.pop_back();
  }

  // Inserts or replaces the chunk's slot; `normalised` holds kDimensions floats.
  void upsert(const Uuid& id, std::uint8_t kind, const std::optional<Uuid>& type, std::string path,
              const float* normalised) {
    const std::uint32_t code = type_code(type);
    if (auto it = slot_of.find(id); it != slot_of.end()) {
      const std::size_t s = it->second;
      std::memcpy(vectors.data() + s * kDimensions, normalised, kDimensions * sizeof(float));
      entity_count += (kind == kEntityKind) - (kinds[s] == kEntityKind);
      kinds[s] = kind;
      if (types[s] != code) {
        leave_type(s);
        types[s] = code;
        join_type(s);
      }
      paths[s] = std::move(path);
      return;
    }
    slot_of.emplace(id, std::uint32_t(ids.size()));
    if (kind == kEntityKind) ++entity_count;
    vectors.insert(vectors.end(), normalised, normalised + kDimensions);
    ids.push_back(id);
    kinds.push_back(kind);
    types.push_back(code);
    type_pos.push_back(0);
    join_type(ids.size() - 1);
    paths.push_back(std::move(path));
  }

  bool erase(const Uuid& id) {
    auto it = slot_of.find(id);
    if (it == slot_of.end()) return false;
    const std::size_t hole = it->second;
    const std::size_t last = ids.size() - 1;
    slot_of.erase(it);
    if (kinds[hole] == kEntityKind) --entity_count;
    leave_type(hole);
    if (hole != last) {
      std::memcpy(vectors.data() + hole * kDimensions, vectors.data() + last * kDimensions,
                  kDimensions * sizeof(float));
      ids[hole] = ids[last];
      kinds[hole] = kinds[last];
      types[hole] = types[last];
      type_pos[hole] = type_pos[last];
      of_type[types[hole]][type_pos[hole]] = std::uint32_t(hole);
      paths[hole] = std::move(paths[last]);
      slot_of[ids[hole]] = std::uint32_t(hole);
    }
    vectors.resize(last * kDimensions);
    ids.pop_back();
    kinds.pop_back();
    types.pop_back();
    type_pos.pop_back();
    paths.pop_back();
    return true;
  }

  void clear() { *this = Slots{}; }

  void apply(const Index::Change& c) {
    switch (c.kind) {
      case Index::Change::Kind::Insert:
        upsert(c.id, c.source_kind, c.entity_type_id, c.absolute_path, c.vector.data());
        break;
      case Index::Change::Kind::Delete:
        erase(c.id);
        break;
      case Index::Change::Kind::Truncate:
        clear();
        break;
    }
  }
};

// The filter in the slots' own terms.
struct SlotFilter {
  std::uint8_t kinds = 0xff;                          // bit per SourceKind
  std::optional<std::vector<std::uint8_t>> types;     // by type code
  std::optional<std::vector<std::uint8_t>> readable;  // by type code
  std::vector<std::uint32_t> chosen_types;            // the codes `types` keeps
  std::optional<std::vector<std::string>> prefixes;

  SlotFilter(const Filter& f, const Slots& slots) {
    if (f.source_kinds) {
      kinds = 0;
      for (const auto& k : *f.source_kinds) kinds |= std::uint8_t(1u << kind_of(k));
      kinds &= std::uint8_t(~1u);  // a chunk of no known kind never passes a scope
    }
    auto codes = [&](const std::vector<Uuid>& list) {
      std::vector<std::uint8_t> chosen(slots.type_numbers.size() + 1, 0);
      for (const auto& id : list)
        if (auto it = slots.type_numbers.find(id); it != slots.type_numbers.end()) chosen[it->second + 1] = 1;
      return chosen;
    };
    if (f.entity_type_ids) {
      types = codes(*f.entity_type_ids);
      for (std::uint32_t c = 1; c < types->size(); ++c)
        if ((*types)[c]) chosen_types.push_back(c);
    }
    if (f.readable_entity_types) readable = codes(*f.readable_entity_types);
    if (f.folder_prefixes) {
      prefixes.emplace();
      for (std::string_view entry : *f.folder_prefixes) {
        while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
        prefixes->push_back(std::string(entry) + "/");
      }
    }
  }

  // How many slots the filter keeps, estimated from the per-type lists and the per-kind counts
  // (folder prefixes are not counted: the graph search finds out when they keep fewer).
  std::size_t estimate(const Slots& s) const {
    const bool entity = kinds & (1u << kEntityKind);
    const bool other = kinds & ~std::uint8_t((1u << kEntityKind) | 1u);
    std::size_t kept = 0;
    if (types) {
      for (std::uint32_t code : chosen_types)
        if (!readable || (*readable)[code]) kept += s.of_type[code].size();
      // Chunks of a chosen type but of another kind than entity are rare; counted as kept only
      // when their kind passes.
      return entity || other ? kept : 0;
    }
    if (entity) {
      if (!readable) {
        kept += s.entity_count;
      } else {
        std::size_t of_readable = 0;
        for (std::uint32_t code = 1; code < s.of_type.size(); ++code)
          if ((*readable)[code]) of_readable += s.of_type[code].size();
        kept += std::min(of_readable, s.entity_count);
      }
    }
    if (other) kept += s.size() - s.entity_count;
    return std::min(kept, s.size());
  }

  bool passes(const Slots& s, std::size_t slot) const {
    const std::uint8_t kind = s.kinds[slot];
    if (!(kinds & (1u << kind))) return false;
    const std::uint32_t code = s.types[slot];
    if (types && !(*types)[code]) return false;
    if (kind == kEntityKind && readable && !(*readable)[code]) return false;
    if (kind == kFileKind && prefixes) {
      const std::string& path = s.paths[slot];
      bool under = false;
      for (const auto& p : *prefixes)
        if (path.size() >= p.size() && path.compare(0, p.size(), p) == 0) {
          under = true;
          break;
        }
      if (!under) return false;
    }
    return true;
  }
};

// The best k (score, slot) pairs seen so far: a min-heap on the score.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }
  void offer(float score, std::uint32_t slot) {
    if (heap_.size() < k_) {
      heap_.emplace_back(score, slot);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (score > heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = {score, slot};
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
  }
  std::vector<std::pair<float, std::uint32_t>> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), std::greater<>());
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<std::pair<float, std::uint32_t>> heap_;
};

float read_float(const std::uint8_t* p) {
  std::uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

// Big-endian integers of a COPY stream, bounds-checked.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), left_(bytes.size()) {}
  bool empty() const { return left_ == 0; }
  std::size_t left() const { return left_; }
  bool take(std::size_t n, const std::uint8_t*& out) {
    if (left_ < n) return false;
    out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  bool i16(std::int16_t& v) {
    const std::uint8_t* b;
    if (!take(2, b)) return false;
    v = std::int16_t((b[0] << 8) | b[1]);
    return true;
  }
  bool i32(std::int32_t& v) {
    const std::uint8_t* b;
    if (!take(4, b)) return false;
    v = std::int32_t((std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
                     std::uint32_t(b[3]));
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// The HNSW graph beside the slots. Its labels are our own integers (positions in
// `chunk_of`); `label_of` holds the live ones, so a delete never marks an unknown or
// already-deleted label (hnswlib throws for both). Its writes run under the index's
// exclusive lock, its searches under the shared one.
struct Graph {
  InnerProductSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  std::vector<Uuid> chunk_of;
  std::unordered_map<Uuid, std::size_t> label_of;
  std::size_t deleted = 0;

  Graph(std::size_t capacity, const GraphSettings& s)
      : hnsw(std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, std::max<std::size_t>(capacity, 1024),
                                                               s.m, s.ef_construction)) {
    hnsw->setEf(s.ef_search);
  }

  void add(const Uuid& id, const float* v) {
    remove(id);
    if (hnsw->cur_element_count >= hnsw->max_elements_) hnsw->resizeIndex(hnsw->max_elements_ * 2);
    const std::size_t label = chunk_of.size();
    chunk_of.push_back(id);
    label_of.emplace(id, label);
    hnsw->addPoint(v, label);
  }

  void remove(const Uuid& id) {
    auto it = label_of.find(id);
    if (it == label_of.end()) return;
    hnsw->markDelete(it->second);
    label_of.erase(it);
    ++deleted;
  }

  // Brings the graph to hold exactly the chunks of `slots` with their vectors; false, with
  // nothing changed, when that takes more than `limit` changes (a fresh build is then cheaper).
  bool follow(const Slots& slots, std::size_t limit) {
    std::vector<Uuid> gone;
    std::vector<std::uint32_t> added;
    for (const auto& [id, label] : label_of)
      if (!slots.slot_of.contains(id)) gone.push_back(id);
    for (std::size_t slot = 0; slot < slots.size() && gone.size() + added.size() <= limit; ++slot) {
      auto it = label_of.find(slots.ids[slot]);
      if (it == label_of.end() || std::memcmp(hnsw->getDataByInternalId(hnsw->label_lookup_.at(it->second)),
                                              slots.vector(slot), kDimensions * sizeof(float)) != 0)
        added.push_back(std::uint32_t(slot));
    }
    if (gone.size() + added.size() > limit) return false;
    for (const auto& id : gone) remove(id);
    for (std::uint32_t slot : added) add(slots.ids[slot], slots.vector(slot));
    return true;
  }

  bool past(double fraction) const {
    const std::size_t total = label_of.size() + deleted;
    return total > 0 && double(deleted) > fraction * double(total);
  }
};

constexpr std::string_view kCopySignature{"PGCOPY\n\377\r\n\0", 11};

}  // namespace index_detail

using namespace index_detail;

std::optional<std::string> read_copy_buffer(std::string_view bytes, bool& header_seen, bool& ended,
                                            const std::function<void(const CopyRow&)>& row) {
  Reader r(bytes);
  if (!header_seen) {
    const std::uint8_t* sig;
    std::int32_t flags, extension;
    if (!r.take(kCopySignature.size(), sig) ||
        std::memcmp(sig, kCopySignature.data(), kCopySignature.size()) != 0)
      return "not a binary COPY stream";
    if (!r.i32(flags) || !r.i32(extension) || extension < 0) return "truncated COPY header";
    if (flags & (1 << 16)) return "COPY stream with OIDs";
    const std::uint8_t* skipped;
    if (!r.take(std::size_t(extension), skipped)) return "truncated COPY header";
    header_seen = true;
  }
  while (!r.empty()) {
    if (ended) return "bytes after the COPY trailer";
    std::int16_t fields;
    if (!r.i16(fields)) return "truncated COPY row";
    if (fields == -1) {
      ended = true;
      continue;
    }
    if (fields != 5) return "COPY row with " + std::to_string(fields) + " fields, 5 expected";
    const std::uint8_t* data[5];
    std::int32_t lengths[5];
    for (int f = 0; f < 5; ++f) {
      if (!r.i32(lengths[f])) return "truncated COPY row";
      data[f] = nullptr;
      if (lengths[f] == -1) continue;
      if (lengths[f] < 0 || !r.take(std::size_t(lengths[f]), data[f])) return "truncated COPY row";
    }
    if (!data[0] || lengths[0] != 16 || !data[1] || !data[4]) return "COPY row with a missing value";
    CopyRow out;
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), data[0], 16);
    out.id = Uuid(id);
    auto text = [&](int f) { return std::string_view(reinterpret_cast<const char*>(data[f]), lengths[f]); };
    out.source_kind = text(1);
    if (data[2]) out.entity_type_id = text(2);
    if (data[3]) out.absolute_path = text(3);
    // A one-dimensional float4 array without NULLs: ndim, flags, element type, then the
    // dimension's size and lower bound, then each element as length 4 and its bytes.
    Reader a(text(4));
    std::int32_t ndim, has_null, element, size, lower;
    if (!a.i32(ndim) || !a.i32(has_null) || !a.i32(element) || ndim != 1 || has_null != 0 ||
        element != std::int32_t(pg::oid::kFloat4) || !a.i32(size) || !a.i32(lower) ||
        size != std::int32_t(kDimensions) || a.left() != kDimensions * 8)
      return "COPY row whose embedding is not 1024 floats";
    const std::uint8_t* elements;
    a.take(kDimensions * 8, elements);
    for (std::size_t i = 0; i < kDimensions; ++i)
      if (elements[i * 8] != 0 || elements[i * 8 + 1] != 0 || elements[i * 8 + 2] != 0 ||
          elements[i * 8 + 3] != 4)
        return "COPY row whose embedding is not 1024 floats";
    out.embedding = std::span<const std::uint8_t>(elements, kDimensions * 8);
    row(out);
  }
  return std::nullopt;
}

// ------------------------------------------------------------------------------- the index

struct Index::State {
  std::mutex commit_mutex;  // a writer's commit and apply, so they apply in commit order
  std::mutex load_mutex;    // one load at a time
  std::mutex status_mutex;  // guards loaded, loading and pending
  bool loaded = false;
  bool loading = false;
  std::vector<Change> pending;  // applied while a load runs, replayed onto its result
  mutable std::shared_mutex data_mutex;
  Slots slots;
  std::atomic<std::uint64_t> loads{0};
  // Taken by a writer while it waits for the exclusive lock and by readers before the shared
  // one, so a stream of readers (searches, a graph build's threads) cannot starve writers.
  std::mutex gate;

  // The graph (under data_mutex), the build's state (under status_mutex).
  GraphSettings graph_settings;
  std::unique_ptr<Graph> graph;
  bool building = false;
  std::uint64_t graph_generation = 0;  // bumped when the slots are replaced: a build in flight is void
  std::vector<Change> graph_pending;   // applied while a graph is built, replayed onto it
  std::atomic<std::uint64_t> graph_builds{0};
  std::atomic<std::uint64_t> graph_searches{0};

  std::mutex listener_mutex;
  std::thread listener;
  std::atomic<bool> stop{false};
  std::unique_ptr<pg::Connection> listen_conn;  // handed to the listener thread
};

namespace {

// Reads every chunk of the table in binary form into fresh slots.
Slots read_table(const std::string& url) {
  auto conn = pg::Connection::connect(url);
  Slots slots;
  slots.reserve(std::size_t(conn->exec("SELECT count(*) FROM rag_chunks").one().get<std::int64_t>(0)));
  bool header_seen = false, ended = false;
  std::vector<float> v(kDimensions);
  auto add = [&](const CopyRow& row) {
    for (std::size_t i = 0; i < kDimensions; ++i) v[i] = read_float(row.embedding.data() + i * 8 + 4);
    normalise(v.data());
    std::optional<Uuid> type;
    if (row.entity_type_id) type = Uuid::parse(*row.entity_type_id);
    slots.upsert(row.id, kind_of(row.source_kind), type,
                 row.absolute_path ? std::string(*row.absolute_path) : std::string(), v.data());
  };
  conn->copy_out(
      "COPY (SELECT id, source_kind, source_ref->>'entity_type_id', source_ref->>'absolute_path', embedding "
      "FROM rag_chunks) TO STDOUT (FORMAT binary)",
      [&](std::string_view buffer) {
        if (auto bad = read_copy_buffer(buffer, header_seen, ended, add))
          throw std::runtime_error("vector index load failed: " + *bad);
      });
  return slots;
}

}  // namespace

Index::Index(std::string database_url) : url_(std::move(database_url)), state_(std::make_unique<State>()) {}

Index::~Index() {
  stop_listener();
}

void Index::ensure_loaded() {
  {
    std::lock_guard lock(state_->status_mutex);
    if (state_->loaded) return;
  }
  std::lock_guard load(state_->load_mutex);
  {
    std::lock_guard lock(state_->status_mutex);
    if (state_->loaded) return;
  }
  // Listening starts before the table is read, so no notice after the read is missed.
  start_listener();
  load_locked();
}

std::size_t Index::reload() {
  std::lock_guard load(state_->load_mutex);
  return load_locked();
}

namespace {

// The exclusive lock for a writer, taken through the gate.
std::unique_lock<std::shared_mutex> write_lock(Index::State& st);
std::shared_lock<std::shared_mutex> read_lock(Index::State& st);

}  // namespace

std::size_t Index::load_locked() {
  {
    std::lock_guard lock(state_->status_mutex);
    state_->loading = true;
    state_->pending.clear();
  }
  try {
    Slots fresh = read_table(url_);
    std::lock_guard lock(state_->status_mutex);
    auto data = write_lock(*state_);
    // Writes applied since the read began: applying one the read already saw changes nothing.
    for (const auto& c : state_->pending) fresh.apply(c);
    state_->pending.clear();
    state_->loading = false;
    state_->loaded = true;
    std::swap(state_->slots, fresh);
    // The graph follows the new slots when they differ in a few chunks (writes made outside
    // the writer); else it is dropped and searches stay exact until a new one is built. A
    // build in flight read the old slots: it is void.
    if (state_->graph &&
        !state_->graph->follow(state_->slots, std::max<std::size_t>(1000, state_->slots.size() / 20)))
      state_->graph.reset();
    ++state_->graph_generation;
    ++state_->loads;
    consider_graph_locked();
    return state_->slots.size();
  } catch (...) {
    std::lock_guard lock(state_->status_mutex);
    state_->loading = false;
    state_->pending.clear();
    throw;
  }
}

void Index::clear() {
  std::lock_guard load(state_->load_mutex);
  std::lock_guard lock(state_->status_mutex);
  auto data = write_lock(*state_);
  state_->slots.clear();
  state_->graph.reset();
  ++state_->graph_generation;
  state_->loaded = false;
}

void Index::apply(std::vector<Change>& changes) {
  std::lock_guard lock(state_->status_mutex);
  if (state_->loading) state_->pending.insert(state_->pending.end(), changes.begin(), changes.end());
  if (!state_->loaded) return;  // the next load reads the table
  if (state_->building)
    state_->graph_pending.insert(state_->graph_pending.end(), changes.begin(), changes.end());
  auto data = write_lock(*state_);
  for (const auto& c : changes) {
    state_->slots.apply(c);
    if (c.kind == Change::Kind::Truncate) ++state_->graph_generation;  // a build in flight is void
    if (!state_->graph) continue;
    switch (c.kind) {
      case Change::Kind::Insert:
        state_->graph->add(c.id, c.vector.data());
        break;
      case Change::Kind::Delete:
        state_->graph->remove(c.id);
        break;
      case Change::Kind::Truncate:
        state_->graph.reset();
        break;
    }
  }
  consider_graph_locked();
}

void Index::consider_graph_locked() {
  auto& st = *state_;
  const GraphSettings& gs = st.graph_settings;
  if (st.slots.size() < gs.min_chunks) {
    st.graph.reset();  // exact is fast enough; a build in flight is dropped when it ends
    return;
  }
  if (st.building || (st.graph && !st.graph->past(gs.rebuild_deleted_fraction))) return;
  st.building = true;
  st.graph_pending.clear();
  const std::uint64_t generation = st.graph_generation;
  std::thread([self = shared_from_this(), generation] { self->build_graph(generation); }).detach();
}

void Index::build_graph(std::uint64_t generation) {
  auto& st = *state_;
  const auto started = std::chrono::steady_clock::now();
  std::vector<Uuid> ids;
  GraphSettings gs;
  {
    std::lock_guard lock(st.status_mutex);
    auto data = read_lock(st);
    ids = st.slots.ids;
    gs = st.graph_settings;
  }
  std::unique_ptr<Graph> graph;
  bool void_build = false;
  try {
    graph = std::make_unique<Graph>(ids.size() + ids.size() / 4, gs);
    graph->chunk_of = ids;
    graph->label_of.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) graph->label_of.emplace(ids[i], i);
    // Chunks deleted before their batch was added: dropped from the labels afterwards.
    std::mutex missing_mutex;
    std::vector<Uuid> missing;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stale{false};
    // hnswlib makes the first point it is given the graph's entry point and takes it to be its
    // element 0: two first insertions at once let one name element 0 the entry at its own level
    // while element 0 belongs to the other, whose links end below it. The first insertion
    // therefore runs alone; the rest run side by side.
    std::mutex entry_mutex;
    std::atomic<bool> have_entry{false};
    auto add_point = [&](const float* vector, std::size_t label) {
      if (!have_entry.load(std::memory_order_acquire)) {
        std::lock_guard lock(entry_mutex);
        if (!have_entry.load(std::memory_order_relaxed)) {
          graph->hnsw->addPoint(vector, label);
          have_entry.store(true, std::memory_order_release);
          return;
        }
      }
      graph->hnsw->addPoint(vector, label);
    };
    constexpr std::size_t kBatch = 64;
    auto work = [&] {
      for (;;) {
        const std::size_t from = next.fetch_add(kBatch);
        if (from >= ids.size() || stale) return;
        {
          std::lock_guard lock(st.status_mutex);
          if (st.graph_generation != generation || st.stop) {
            stale = true;
            return;
          }
        }
        auto data = read_lock(st);
        for (std::size_t i = from; i < std::min(ids.size(), from + kBatch); ++i) {
          auto it = st.slots.slot_of.find(ids[i]);
          if (it == st.slots.slot_of.end()) {
            std::lock_guard lock(missing_mutex);
            missing.push_back(ids[i]);
            continue;
          }
          add_point(st.slots.vector(it->second), i);
        }
      }
    };
    const unsigned threads =
        gs.build_threads ? gs.build_threads : std::max(1u, std::thread::hardware_concurrency() / 2);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    void_build = stale;
    for (const auto& id : missing) graph->label_of.erase(id);
  } catch (const std::exception& e) {
    platform::log::warn(kIndexTarget, "[rag] vector index graph build failed: {}", e.what());
    void_build = true;
  }
  std::lock_guard lock(st.status_mutex);
  auto data = write_lock(st);
  st.building = false;
  if (!void_build && st.graph_generation == generation && !st.stop) {
    // Writes applied while the graph was built.
    for (const auto& c : st.graph_pending) {
      if (c.kind == Change::Kind::Insert && !graph->label_of.contains(c.id))
        graph->add(c.id, c.vector.data());
      else if (c.kind == Change::Kind::Delete)
        graph->remove(c.id);
    }
    st.graph = std::move(graph);
    ++st.graph_builds;
    platform::log::info(kIndexTarget, "[rag] vector index graph built: {} chunks in {:.0f} ms",
                        st.graph->label_of.size(), elapsed_ms(started));
  }
  st.graph_pending.clear();
  if (!st.stop && st.loaded) consider_graph_locked();
}

void Index::set_graph_settings(const GraphSettings& settings) {
  std::lock_guard lock(state_->status_mutex);
  auto data = write_lock(*state_);
  state_->graph_settings = settings;
  if (state_->graph) state_->graph->hnsw->setEf(settings.ef_search);
  if (state_->loaded) consider_graph_locked();
}

GraphSettings Index::graph_settings() const {
  std::lock_guard lock(state_->status_mutex);
  return state_->graph_settings;
}

std::vector<Hit> Index::search(std::span<const float> query, std::size_t k, const Filter& filter,
                               double min_similarity) {
  return search_with(query, k, filter, min_similarity, true);
}

std::vector<Hit> Index::search_exact(std::span<const float> query, std::size_t k, const Filter& filter,
                                     double min_similarity) {
  return search_with(query, k, filter, min_similarity, false);
}

std::vector<Hit> Index::search_with(std::span<const float> query, std::size_t k, const Filter& filter,
                                    double min_similarity, bool allow_graph) {
  if (query.size() != kDimensions)
    throw error::AppError::bad_request("The query vector must have " + std::to_string(kDimensions) +
                                       " components, not " + std::to_string(query.size()));
  ensure_loaded();
  std::vector<float> q(query.begin(), query.end());
  normalise(q.data());
  std::vector<Hit> hits;
  if (k == 0) return hits;
  auto data = read_lock(*state_);
  const Slots& s = state_->slots;
  std::optional<SlotFilter> chosen;
  if (!filter.empty()) chosen.emplace(filter, s);
  if (allow_graph && state_->graph && s.size() > 0) {
    // The settings are written under the exclusive lock; this thread holds the shared one.
    const GraphSettings& gs = state_->graph_settings;
    const double share = chosen ? double(chosen->estimate(s)) / double(s.size()) : 1.0;
    if (share > 0 && share >= gs.min_filter_share) {
      const Graph& g = *state_->graph;
      const std::size_t live = g.label_of.size();
      // hnswlib widens its candidate list to the number asked for (max(ef, ask)) per call,
      // without touching the graph's shared ef.
      std::size_t ask = std::min(live, std::max(k, std::size_t(std::ceil(double(k) / share))));
      const std::size_t cap = std::min(live, std::max(gs.max_graph_ask, k));
      while (ask > 0) {
        auto found = g.hnsw->searchKnn(q.data(), ask);
        const std::size_t returned = found.size();
        std::vector<std::pair<float, std::size_t>> ordered;
        ordered.reserve(returned);
        while (!found.empty()) {
          ordered.emplace_back(found.top());
          found.pop();
        }
        std::reverse(ordered.begin(), ordered.end());  // nearest first
        hits.clear();
        bool below_threshold = false;
        for (const auto& [distance, label] : ordered) {
          const double similarity = 1.0 - double(distance);
          if (similarity < min_similarity) {
            below_threshold = true;
            break;
          }
          const Uuid& id = g.chunk_of[label];
          if (chosen) {
            const auto slot = s.slot_of.find(id);
            if (slot == s.slot_of.end() || !chosen->passes(s, slot->second)) continue;
          }
          hits.push_back({id, similarity});
          if (hits.size() == k) break;
        }
        // Enough, or every neighbour above the threshold was seen, or the graph has no more.
        if (hits.size() == k || below_threshold || returned < ask || ask == live) {
          ++state_->graph_searches;
          return hits;
        }
        if (ask >= cap) break;
        ask = std::min(cap, ask * 2);
      }
      hits.clear();  // short of k within the cap: the exact scan answers
    }
  }
  const Kernel& kern = kernel();
  TopK top(k);
  const std::size_t n = s.size();
  auto score = [&](std::size_t slot) { return 1.0f - kern.distance(q.data(), s.vector(slot), kern.param); };
  if (!chosen) {
    for (std::size_t i = 0; i < n; ++i) top.offer(score(i), std::uint32_t(i));
  } else {
    std::size_t candidates = 0;
    for (std::uint32_t code : chosen->chosen_types) candidates += s.of_type[code].size();
    // Chosen slots under half of all: only those are visited (a type's list runs in slot order
    // after a load, so the vectors are still read as the memory lies; skipping the others beats
    // testing them, 10% chosen measured 1.1-1.4x slower as one pass). More: one pass in slot order.
    if (chosen->types && candidates * 2 < n) {
      for (std::uint32_t code : chosen->chosen_types)
        for (std::uint32_t i : s.of_type[code])
          if (chosen->passes(s, i)) top.offer(score(i), i);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (chosen->passes(s, i)) top.offer(score(i), std::uint32_t(i));
    }
  }
  for (const auto& [sc, slot] : std::move(top).sorted())
    if (double(sc) >= min_similarity) hits.push_back({s.ids[slot], double(sc)});
  return hits;
}

Stats Index::stats() const {
  std::lock_guard lock(state_->status_mutex);
  auto data = read_lock(*state_);
  Stats out{state_->slots.size(), state_->loaded, state_->loads.load()};
  if (state_->graph) {
    out.graph_chunks = state_->graph->label_of.size();
    out.graph_deleted = state_->graph->deleted;
  }
  out.graph_building = state_->building;
  out.graph_builds = state_->graph_builds.load();
  out.graph_searches = state_->graph_searches.load();
  return out;
}

namespace {

std::unique_lock<std::shared_mutex> write_lock(Index::State& st) {
  std::lock_guard turn(st.gate);
  return std::unique_lock(st.data_mutex);
}

std::shared_lock<std::shared_mutex> read_lock(Index::State& st) {
  { std::lock_guard turn(st.gate); }
  return std::shared_lock(st.data_mutex);
}

}  // namespace

// --------------------------------------------------------------------------- the listener

namespace {

std::unique_ptr<pg::Connection> listen_on(const std::string& url) {
  auto conn = pg::Connection::connect(url);
  conn->exec("LISTEN " + std::string(kNoticeChannel));
  return conn;
}

}  // namespace

void Index::start_listener() {
  std::lock_guard lock(state_->listener_mutex);
  if (state_->listener.joinable()) return;
  state_->stop = false;
  try {
    state_->listen_conn = listen_on(url_);
  } catch (const std::exception& e) {
    // The thread keeps trying and reloads once it listens.
    platform::log::warn(kIndexTarget, "[rag] vector index listener could not connect: {}", e.what());
  }
  state_->listener = std::thread([self = shared_from_this()] { self->run_listener(); });
}

void Index::stop_listener() {
  std::thread t;
  {
    std::lock_guard lock(state_->listener_mutex);
    state_->stop = true;
    t = std::move(state_->listener);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void Index::run_listener() {
  std::unique_ptr<pg::Connection> conn;
  {
    std::lock_guard lock(state_->listener_mutex);
    conn = std::move(state_->listen_conn);
  }
  auto reload_logged = [&](std::string_view why) {
    {
      std::lock_guard lock(state_->status_mutex);
      if (!state_->loaded) return;  // nothing to keep in step: the next search loads
    }
    const auto started = std::chrono::steady_clock::now();
    try {
      const std::size_t n = reload();
      platform::log::info(kIndexTarget, "[rag] vector index reloaded {}: {} chunks in {:.0f} ms", why, n,
                          elapsed_ms(started));
    } catch (const std::exception& e) {
      platform::log::warn(kIndexTarget, "[rag] vector index reload {} failed: {}", why, e.what());
    }
  };
  auto pause = [&](std::chrono::milliseconds total) {
    for (auto waited = std::chrono::milliseconds(0); waited < total && !state_->stop;
         waited += std::chrono::milliseconds(50))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  std::chrono::milliseconds backoff(100);
  bool lost = !conn;
  while (!state_->stop) {
    if (!conn) {
      pause(backoff);
      if (state_->stop) break;
      try {
        conn = listen_on(url_);
        backoff = std::chrono::milliseconds(100);
      } catch (const std::exception&) {
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        continue;
      }
      if (lost) {
        platform::log::info(kIndexTarget, "[rag] vector index listener connected again");
        reload_logged("after its listener connected again");  // a notice may have been missed
      }
      lost = false;
      continue;
    }
    int notices = 0;
    try {
      notices = conn->wait_for_notices(std::chrono::milliseconds(200));
    } catch (const std::exception& e) {
      std::string_view why = e.what();
      why = why.substr(0, why.find('\n'));
      platform::log::warn(kIndexTarget, "[rag] vector index listener lost its connection: {}", why);
      conn.reset();
      lost = true;
      continue;
    }
    if (notices > 0) reload_logged("after a change made outside the writer");
  }
}

// ----------------------------------------------------------------------------- the registry

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Index>> indexes;
};

// Never destroyed: listener threads may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<Index> index_for_url(const std::string& database_url) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.indexes[database_url];
  if (!slot) slot = std::make_shared<Index>(database_url);
  return slot;
}

std::shared_ptr<Index> index_for(const pg::Pool& pool) {
  return index_for_url(pool.url());
}

void load_at_startup(const pg::Pool& pool) {
  const auto started = std::chrono::steady_clock::now();
  auto index = index_for(pool);
  index->ensure_loaded();
  platform::log::info(kIndexTarget, "[rag] vector index loaded: {} chunks in {:.0f} ms",
                      index->stats().chunks, elapsed_ms(started));
}

namespace {

std::vector<std::shared_ptr<Index>> every_index() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<Index>> all;
  for (auto& [url, index] : r.indexes) all.push_back(index);
  return all;
}

}  // namespace

void clear_all() {
  for (auto& index : every_index()) index->clear();
}

void stop_listeners() {
  for (auto& index : every_index()) index->stop_listener();
}

// ------------------------------------------------------------------------------ the writer

ChunkWriter::ChunkWriter(const pg::Pool& pool, pg::Transaction& tx) : index_(index_for(pool)), tx_(tx) {
  // The notice trigger skips this transaction: its writes reach the index through commit().
  tx_.exec("SELECT set_config($1, 'on', true)", {pg::text(std::string(kWriterSetting))});
}

ChunkWriter::~ChunkWriter() = default;

Uuid ChunkWriter::insert(const NewChunk& chunk) {
  auto row =
      tx_.exec(
             "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding, token_count, metadata, "
             "content_hash) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id, "
             "source_ref->>'entity_type_id', source_ref->>'absolute_path'",
             {pg::text(chunk.source_kind), pg::jsonb(chunk.source_ref), pg::text(chunk.content),
              pg::float4_array(chunk.embedding),
              chunk.token_count ? pg::int4(*chunk.token_count) : pg::null(pg::oid::kInt4),
              pg::jsonb(chunk.metadata), pg::text(chunk.content_hash)})
          .one();
  Index::Change c;
  c.kind = Index::Change::Kind::Insert;
  c.id = row.get<Uuid>(0);
  c.source_kind = kind_of(chunk.source_kind);
  if (auto type = row.get<std::optional<std::string>>(1)) c.entity_type_id = Uuid::parse(*type);
  c.absolute_path = row.get<std::optional<std::string>>(2).value_or("");
  c.vector = chunk.embedding;
  c.vector.resize(kDimensions);  // the table's check refused any other length
  normalise(c.vector.data());
  changes_.push_back(std::move(c));
  return changes_.back().id;
}

std::vector<Uuid> ChunkWriter::delete_where(std::string_view condition, std::span<const pg::Param> params) {
  auto rows = tx_.exec("DELETE FROM rag_chunks WHERE " + std::string(condition) + " RETURNING id", params);
  std::vector<Uuid> ids;
  ids.reserve(std::size_t(rows.size()));
  for (auto row : rows) {
    Index::Change c;
    c.kind = Index::Change::Kind::Delete;
    c.id = row.get<Uuid>(0);
    ids.push_back(c.id);
    changes_.push_back(std::move(c));
  }
  return ids;
}

void ChunkWriter::truncate() {
  tx_.exec("TRUNCATE rag_chunks");
  changes_.clear();  // nothing written before it survives
  Index::Change c;
  c.kind = Index::Change::Kind::Truncate;
  changes_.push_back(std::move(c));
}

void ChunkWriter::commit() {
  std::lock_guard order(index_->state_->commit_mutex);
  tx_.commit();
  index_->apply(changes_);
  changes_.clear();
}

}  // namespace zarvo_backend::services::rag_vector_index
