/*
 * Evaluates a combined channel by finding the operand that supplies it and evaluating that operand
 * alone. The constructor derives two parallel tables, indexed by output channel, and the
 * evaluation helpers use them to turn the combination's element index into the operand's own. The
 * node and its assignment-loop kernel share these helpers, but the kernel borrows the tables
 * through raw pointers, so the node has to outlive it. The convert methods build new nodes
 * instead, which derive their tables afresh.
 */
#pragma once
// Channel combination: the channels of two or three operands stacked into one value.
#include "host/lib/ImageMathDescriptors.h"
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"

#include <tuple>

namespace Kestrion::ImageMath::internal
{
	/// Where channel c of a combination comes from: operand channelToOperand[c], its channel
	/// channelWithinOperand[c]; operand k has counts[k] channels, the combination `total`.
	struct CombineLayout
	{
		// The pointers refer to vectors of the node that made the layout and own nothing.
		const int* counts;
		int total;
		const int* channelToOperand;
		const int* channelWithinOperand;
	};

	template <class Operands, size_t... I>
	double combinedOperandValue(const Operands& operands, int k, std::int64_t index, const Position& p, std::index_sequence<I...>)
	{
		// Operand k alone is evaluated: the fold stops at the first index that matches, and only its
		// effect on `value` is wanted.
		double value = 0.0;
		// The comma expression yields true after the assignment, which ends the || fold. If k
		// matches no operand, value stays 0.
		static_cast<void>(((static_cast<int>(I) == k ? (value = std::get<I>(operands).eval(index, p), true) : false) || ...));
		return value;
	}

	template <class... Es>
	double combinedValue(const std::tuple<Es...>& operands, const CombineLayout& layout, std::int64_t index, const Position& p)
	{
		// Elements are interleaved by channel. With counts {3, 1} and total 4, index 9 at p.c = 1
		// gives pixel 2, operand 0, channel 1 and operand index 2 * 3 + 1 = 7. The channel comes
		// from p.c, so index and p must describe the same element.
		const std::int64_t pixel = index / layout.total;
		const int k = layout.channelToOperand[static_cast<size_t>(p.c)];
		const int j = layout.channelWithinOperand[static_cast<size_t>(p.c)];
		// The position passed on carries j instead of p.c, since operands such as coordinate
		// leaves ignore the index and select by p.c.
		return combinedOperandValue(operands, k, pixel * layout.counts[static_cast<size_t>(k)] + j, Position{p.x, p.y, p.z, j}, std::index_sequence_for<Es...>());
	}

	/// Assignment-loop kernel of a combination (see cpuKernelOf); the layout is the source node's.
	template <class... Ks>
	struct CombineKernel
	{
		std::tuple<Ks...> operands;
		CombineLayout layout;
		double eval(std::int64_t index, const Position& p) const { return combinedValue(operands, layout, index, p); }
	};

	template <class... Es>
	class CombineChannelsTpl : public ExprBaseTpl<CombineChannelsTpl<Es...>>, public CombineChannelsBase, public CombineChannelsGl
	{
		static constexpr size_t kCount = sizeof...(Es);

	public:
		static constexpr bool kRunTimeTyped = (Es::kRunTimeTyped || ...);
		static constexpr bool kHasVariable = (Es::kHasVariable || ...);
		static constexpr int kLevel = std::max({Es::kLevel...});

		explicit CombineChannelsTpl(const Es&... operands)
			: m_operands(operands...)
		{
			// The counts must be complete before the loop below reads them. Operands with 2 and 1
			// channels give the tables {0, 0, 1} and {0, 1, 0} and a total of 3; an operand with
			// no channels adds no entry.
			std::apply([&](const auto&... e) { (m_counts.push_back(e.imgDesc().channels), ...); }, m_operands);
			for (size_t i = 0; i < kCount; ++i)
				for (int j = 0; j < m_counts[i]; ++j)
				{
					m_channelToOperand.push_back(static_cast<int>(i));
					m_channelWithinOperand.push_back(j);
				}
			m_total = static_cast<int>(m_channelToOperand.size());
		}

		ImageDescriptor imgDesc() const override
		{
			std::vector<ImageDescriptor> descriptors;
			std::apply([&](const auto&... e) { (descriptors.push_back(e.imgDesc()), ...); }, m_operands);
			ImageDescriptor d = combineImageDescriptors(descriptors, true);
			d.channels = m_total;
			return d;
		}
		int numImgs() const override
		{
			// Leaves without frames, such as placeholders, report 0, so the maximum lets operands
			// with frames decide.
			return std::apply([](const auto&... e) { return std::max({e.numImgs()...}); }, m_operands);
		}
		DeviceStrategy deviceStrategy() const override
		{
			// The numerically smallest strategy wins, so the result depends on the order of the
			// DeviceStrategy enumerators.
			return std::apply([](const auto&... e) { return std::min({e.deviceStrategy()...}); }, m_operands);
		}
		std::vector<const GlExprInterface*> operands() const override
		{
			// The pointers lead into m_operands and hold only as long as this node does.
			return std::apply([](const auto&... e) { return std::vector<const GlExprInterface*>{&e...}; }, m_operands);
		}
		std::vector<GlExprInterface*> operands() override
		{
			return std::apply([](auto&... e) { return std::vector<GlExprInterface*>{&e...}; }, m_operands);
		}
		const std::vector<int>& channelToOperand() const { return m_channelToOperand; }
		const std::vector<int>& channelWithinOperand() const { return m_channelWithinOperand; }

		auto convertToSharedImgExpr(int i) const
		{
			// Conversion can change an operand's type, so the node type is rebuilt from the
			// converted types.
			return std::apply([i](const auto&... e) { return CombineChannelsTpl<decltype(e.convertToSharedImgExpr(i))...>(e.convertToSharedImgExpr(i)...); },
			                  m_operands);
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			return std::apply(
			    [](const auto&... e) {
				    return CombineChannelsTpl<decltype(e.template convertToMemImgExpr<T>())...>(e.template convertToMemImgExpr<T>()...);
			    },
			    m_operands);
		}

		/// The kernel takes this node's channel layout: the CPU forms of the operands have the
		/// channels of their frame forms.
		template <class T>
		auto cpuKernel() const
		{
			return std::apply(
			    [this](const auto&... e) {
				    return CombineKernel<decltype(cpuKernelOf<T>(e))...>{{cpuKernelOf<T>(e)...}, layout()};
			    },
			    m_operands);
		}
		double eval(std::int64_t index, const Position& p) const { return combinedValue(m_operands, layout(), index, p); }

	private:
		// Made on each call rather than stored, so that a copied node points to its own tables and
		// not to those of its source.
		CombineLayout layout() const { return {m_counts.data(), m_total, m_channelToOperand.data(), m_channelWithinOperand.data()}; }

		std::tuple<Es...> m_operands;
		std::vector<int> m_counts;
		int m_total = 0;
		std::vector<int> m_channelToOperand;
		std::vector<int> m_channelWithinOperand;
	};
}
