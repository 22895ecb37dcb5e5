// Bulk scans of DOS text: FindText and CrLfOnly look at the bytes 32 at a
// time where the processor has AVX2 (chosen when the program runs), else 16
// at a time with SSE2, else one by one; FindLineEnd 16 at a time with SSE2,
// else a machine word at a time. Each scan answers exactly what the plain loop at its
// end answers; the wide loops only skip bytes that cannot change the answer.
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The C library's header of what the dynamic loader found of the processor
// is written for C: clang's C++ has no _Bool, which is bool there.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define GT_SCAN_X86 1
#endif

#include "platform/dos/dos.h"

namespace dos {

namespace {

// The plain forms, also the ends of the wide ones.
const char* FindTextFrom(const char* at, const char* stop, std::string_view wanted) {
  const std::size_t size = wanted.size();
  for (; static_cast<std::size_t>(stop - at) >= size; ++at)
    if (*at == wanted[0] && std::memcmp(at, wanted.data(), size) == 0) return at;
  return nullptr;
}

bool CrLfOnlyFrom(const char* at, const char* stop, bool crBefore) {
  for (; at != stop; ++at) {
    const char c = *at;
    if (c == CtrlZ || (c == '\n') != crBefore) return false;
    crBefore = c == '\r';
  }
  return true;
}

#if defined(GT_SCAN_X86)

// Where wanted (two bytes or more) may begin: its first byte here and its
// last byte where it would end; each such place is then compared whole.
[[maybe_unused]] __attribute__((target("avx2"))) const char* FindTextAvx2(const char* at,
                                                                          const char* stop,
                                                                          std::string_view wanted) {
  const std::size_t size = wanted.size();
  const __m256i first = _mm256_set1_epi8(wanted.front());
  const __m256i last = _mm256_set1_epi8(wanted.back());
  while (static_cast<std::size_t>(stop - at) >= size - 1 + 32) {
    const __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + size - 1));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(starts, first), _mm256_cmpeq_epi8(ends, last))));
    while (mask != 0) {
      const char* candidate = at + std::countr_zero(mask);
      if (std::memcmp(candidate + 1, wanted.data() + 1, size - 2) == 0) return candidate;
      mask &= mask - 1;
    }
    at += 32;
  }
  return FindTextFrom(at, stop, wanted);
}

const char* FindTextSse2(const char* at, const char* stop, std::string_view wanted) {
  const std::size_t size = wanted.size();
  const __m128i first = _mm_set1_epi8(wanted.front());
  const __m128i last = _mm_set1_epi8(wanted.back());
  while (static_cast<std::size_t>(stop - at) >= size - 1 + 16) {
    const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + size - 1));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
    while (mask != 0) {
      const char* candidate = at + std::countr_zero(mask);
      if (std::memcmp(candidate + 1, wanted.data() + 1, size - 2) == 0) return candidate;
      mask &= mask - 1;
    }
    at += 16;
  }
  return FindTextFrom(at, stop, wanted);
}

// Every LF right after a CR, every CR right before an LF (the last byte may
// be a CR whose LF comes later), no Ctrl-Z: the LF bits are the CR bits moved
// up by one, the carry being the last byte of the block before.
[[maybe_unused]] __attribute__((target("avx2"))) bool CrLfOnlyAvx2(const char* at, const char* stop,
                                                                   bool crBefore) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i eof = _mm256_set1_epi8(CtrlZ);
  std::uint32_t carry = crBefore ? 1 : 0;
  while (stop - at >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, cr)));
    const auto lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, lf)));
    const auto eofs =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, eof)));
    if (eofs != 0 || lfs != ((crs << 1) | carry)) return false;
    carry = crs >> 31;
    at += 32;
  }
  return CrLfOnlyFrom(at, stop, carry == 1);
}

bool CrLfOnlySse2(const char* at, const char* stop, bool crBefore) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i eof = _mm_set1_epi8(CtrlZ);
  std::uint32_t carry = crBefore ? 1 : 0;
  while (stop - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto crs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
    const auto lfs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
    const auto eofs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, eof)));
    if (eofs != 0 || lfs != (((crs << 1) | carry) & 0xFFFFu)) return false;
    carry = crs >> 15;
    at += 16;
  }
  return CrLfOnlyFrom(at, stop, carry == 1);
}

// GT_SCAN_WITHOUT_AVX2 makes a build that takes the SSE2 loops on any
// processor, so that its tests try them too.
bool HasAvx2() {
#if defined(GT_SCAN_WITHOUT_AVX2)
  return false;
#else
  // What the dynamic loader found of the processor at start (glibc keeps
  // it): asking the processor itself (__builtin_cpu_supports) would link a
  // constructor that runs the CPUID instruction many times at every start,
  // which a virtual machine's host answers slowly.
  static const bool has = CPU_FEATURE_ACTIVE(AVX2);
  return has;
#endif
}

#endif

}  // namespace

// Sixteen bytes at a time where the processor has SSE2, else eight (a
// machine word).
const char* FindLineEnd(const char* begin, const char* stop) {
  const char* at = begin;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i eof = _mm_set1_epi8(CtrlZ);
  while (stop - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)),
                     _mm_cmpeq_epi8(bytes, eof));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return at + std::countr_zero(mask);
    at += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // A high bit for each zero byte of x (the lowest one is always exact).
  auto zeroBytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (std::endian::native == std::endian::little && stop - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t hits = zeroBytes(word ^ (ones * '\r')) | zeroBytes(word ^ (ones * '\n')) |
                               zeroBytes(word ^ (ones * CtrlZ));
    if (hits != 0) return at + std::countr_zero(hits) / 8;
    at += 8;
  }
#endif
  while (at != stop && *at != '\r' && *at != '\n' && *at != CtrlZ) ++at;
  return at;
}

std::size_t FindText(std::string_view text, std::string_view wanted) {
  if (wanted.empty()) return 0;
  if (wanted.size() > text.size()) return std::string_view::npos;
  const char* at = text.data();
  const char* stop = at + text.size();
  const char* found = nullptr;
  if (wanted.size() == 1) {
    found = static_cast<const char*>(std::memchr(at, wanted[0], text.size()));
  } else {
#if defined(GT_SCAN_X86)
    found = HasAvx2() ? FindTextAvx2(at, stop, wanted) : FindTextSse2(at, stop, wanted);
#else
    found = FindTextFrom(at, stop, wanted);
#endif
  }
  return found ? static_cast<std::size_t>(found - at) : std::string_view::npos;
}

bool CrLfOnly(std::string_view bytes, bool crBefore) {
  const char* at = bytes.data();
  const char* stop = at + bytes.size();
#if defined(GT_SCAN_X86)
  return HasAvx2() ? CrLfOnlyAvx2(at, stop, crBefore) : CrLfOnlySse2(at, stop, crBefore);
#else
  return CrLfOnlyFrom(at, stop, crBefore);
#endif
}

}  // namespace dos
