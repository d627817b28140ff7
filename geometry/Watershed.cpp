/*
 * Segments an image by seeding basins at its global minimum and then walking downhill from each
 * pixel that has no label yet. The input is first copied into a plain array, from which the
 * builder precomputes the minimum of each pixel and its direct neighbours; the walks steer by
 * these minima. A walk labels its whole path at once, so later walks can stop as soon as they
 * touch it. Labels grow in a separate 32-bit buffer and reach the caller's image only after every
 * check has passed.
 */
#include "geometry/Watershed.h"

#include "geometry/ImageFeatures.h"
#include "host/core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace Kestrion::Vision
{
	namespace
	{
		// Labels are built in 32 bits and copied out only when they fit the 16-bit label image, whose
		// value 65535 stands for "not labelled yet" while the basins grow.
		constexpr std::uint32_t kUnlabelled = std::numeric_limits<std::uint32_t>::max();
		constexpr std::uint32_t kMaxLabel = std::numeric_limits<unsigned short>::max() - 1;

		int fail(const std::string& p_reason)
		{
			Log::logLazy(Log::Error, "Vision", [&] { return "Watershed: " + p_reason; });
			return -1;
		}

		/// The first w * h values; NaN becomes +infinity so that comparisons stay a total order.
		template <class T>
		std::vector<T> readPlane(const TypedImage<T>& p_image, std::int64_t p_count)
		{
			// The copy lets the NaN replacement leave the caller's image unchanged.
			std::vector<T> values(p_image.data(), p_image.data() + p_count);
			if constexpr (std::is_floating_point_v<T>)
				std::replace_if(values.begin(), values.end(), [](T v) { return std::isnan(v); }, std::numeric_limits<T>::infinity());
			return values;
		}

		template <class T>
		class BasinBuilder
		{
		public:
			// m_values is declared before the arrays sized from it, and members are initialised in
			// declaration order; moving it below them would size them from an empty vector.
			BasinBuilder(std::vector<T> p_values, int p_width, int p_height)
				: m_values(std::move(p_values))
				, m_width(p_width)
				, m_height(p_height)
				, m_crossMin(m_values.size())
				, m_visited(m_values.size(), 0)
			{
				for (int y = 0; y < m_height; ++y)
					for (int x = 0; x < m_width; ++x)
					{
						const std::int64_t p = index(x, y);
						T c = m_values[size_t(p)];
						// Returning false keeps the iteration going, so that all neighbours enter
						// the minimum.
						forNeighbours(p, [&](std::int64_t q) {
							c = std::min(c, m_values[size_t(q)]);
							return false;
						});
						m_crossMin[size_t(p)] = c;
					}
			}

			/// Seeds from the 8-connected components of the global minimum; false when they cannot be
			/// numbered in 16 bits.
			bool seed(std::vector<std::uint32_t>& p_labels, std::uint32_t& p_count) const
			{
				// Needs at least one value, which the caller ensures by refusing empty images.
				const T minimum = *std::min_element(m_values.begin(), m_values.end());
				TypedImage<std::uint16_t> marker(m_width, m_height);
				for (size_t p = 0; p < m_values.size(); ++p)
					marker[std::int64_t(p)] = m_values[p] == minimum ? 1 : 0;
				TypedImage<unsigned short> components(m_width, m_height);
				const int k = findConnectedComponents(marker, components, -1, -1);
				if (k < 0 || std::uint32_t(k) > kMaxLabel)
					return false;
				// Component 0 is the background, that is, every pixel above the minimum; it is
				// left for the walks.
				for (size_t p = 0; p < m_values.size(); ++p)
					p_labels[p] = components[std::int64_t(p)] == 0 ? kUnlabelled : components[std::int64_t(p)];
				p_count = std::uint32_t(k);
				return true;
			}

			/// Walks downhill from `p_start` and labels the walk's path with the basin it reaches, or
			/// with a new basin (++p_count) when it ends in an unlabelled minimum.
			void walk(std::int64_t p_start, std::vector<std::uint32_t>& p_labels, std::uint32_t& p_count)
			{
				// The start must be unlabelled. In the row 5 3 4 4 1 the last pixel is seeded as
				// basin 1. The walk from the 5 takes in the 3 and the first 4, whose cross minima
				// are all 3, finds no way lower and opens basin 2. The second 4 has cross minimum
				// 1 and joins basin 1, giving 2 2 2 1 1 and a return value of 3.
				m_path.assign(1, p_start);
				m_stack.assign(1, p_start);
				m_visited[size_t(p_start)] = 1;
				std::uint32_t reached = kUnlabelled;
				while (!m_stack.empty() && reached == kUnlabelled)
				{
					const std::int64_t m = m_stack.back();
					m_stack.pop_back();
					forNeighbours(m, [&](std::int64_t q) {
						// A neighbour qualifies if it holds the cross minimum of m, or if m holds
						// it itself, in which case every unvisited neighbour qualifies.
						if (m_visited[size_t(q)] || std::min(m_values[size_t(q)], m_values[size_t(m)]) != m_crossMin[size_t(m)])
							return false;
						if (p_labels[size_t(q)] != kUnlabelled)
						{
							reached = p_labels[size_t(q)];
							return true;
						}
						m_path.push_back(q);
						m_visited[size_t(q)] = 1;
						if (m_crossMin[size_t(q)] < m_crossMin[size_t(m)])
						{
							// A strictly lower cross minimum makes the other candidates pointless,
							// so the walk goes on from q alone. An equal or higher one is stacked,
							// which lets the walk explore a plateau.
							m_stack.assign(1, q);
							return true;
						}
						m_stack.push_back(q);
						return false;
					});
				}
				if (reached == kUnlabelled)
					reached = ++p_count;
				for (std::int64_t p : m_path)
				{
					// Path pixels were all unlabelled, so no earlier label is overwritten. Every
					// visited pixel is on the path, so clearing these marks resets the array
					// without a pass over the whole image.
					p_labels[size_t(p)] = reached;
					m_visited[size_t(p)] = 0;
				}
			}

		private:
			std::int64_t index(int x, int y) const { return std::int64_t(y) * m_width + x; }

			/// Calls `f` on the neighbours left, right, up, down inside the image until it returns true.
			template <class F>
			void forNeighbours(std::int64_t p, F&& f) const
			{
				// The column tests stop p - 1 and p + 1 from wrapping into an adjacent row.
				const int x = int(p % m_width), y = int(p / m_width);
				if ((x > 0 && f(p - 1)) || (x + 1 < m_width && f(p + 1)) || (y > 0 && f(p - m_width)))
					return;
				if (y + 1 < m_height)
					f(p + m_width);
			}

			std::vector<T> m_values;
			int m_width, m_height;
			std::vector<T> m_crossMin;
			std::vector<char> m_visited;
			std::vector<std::int64_t> m_path, m_stack;
		};
	}

	template <class T>
	int Watershed(const TypedImage<T>* p_input, TypedImage<unsigned short>* p_labels)
	{
		if (!p_input || !p_labels)
			return fail("no input or label image");
		const int w = p_input->width(), h = p_input->height();
		// Multiplied in 64 bits, since 100000 x 100000 pixels would overflow an int; negative
		// sizes count as 0 and are refused as empty.
		const std::int64_t n = std::int64_t(std::max(w, 0)) * std::max(h, 0);
		if (n == 0 || p_input->elementCount() < n)
			return fail("empty input image");
		if (p_labels->elementCount() < n)
			return fail("label image holds " + std::to_string(p_labels->elementCount()) + " pixels, " + std::to_string(n) + " needed");

		BasinBuilder<T> builder(readPlane(*p_input, n), w, h);
		std::vector<std::uint32_t> labels(size_t(n), kUnlabelled);
		std::uint32_t count = 0;
		if (!builder.seed(labels, count))
			return fail("more than " + std::to_string(kMaxLabel) + " minimum components");
		for (std::int64_t s = 0; s < n; ++s)
		{
			if (labels[size_t(s)] != kUnlabelled)
				continue;
			// Adds at most one basin, so the check after it catches the first label beyond the
			// limit.
			builder.walk(s, labels, count);
			if (count > kMaxLabel)
				return fail("more than " + std::to_string(kMaxLabel) + " basins");
		}
		// By now each pixel is labelled with at most 65534, so the narrowing to 16 bits loses
		// nothing.
		std::copy(labels.begin(), labels.end(), p_labels->data());
		return int(count) + 1;
	}

	// The template body is visible only in this source file, so a further pixel type needs its own
	// line here to link.
	template int Watershed<std::uint8_t>(const TypedImage<std::uint8_t>*, TypedImage<unsigned short>*);
	template int Watershed<std::uint16_t>(const TypedImage<std::uint16_t>*, TypedImage<unsigned short>*);
	template int Watershed<float>(const TypedImage<float>*, TypedImage<unsigned short>*);
}
