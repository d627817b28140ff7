#pragma once
// Channel combination: the channels of two or three operands stacked into one value.
#include "host/lib/ImageMathDescriptors.h"
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"

#include <tuple>

namespace Kestrion::ImageMath::internal
{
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
			return std::apply([](const auto&... e) { return std::max({e.numImgs()...}); }, m_operands);
		}
		DeviceStrategy deviceStrategy() const override
		{
			return std::apply([](const auto&... e) { return std::min({e.deviceStrategy()...}); }, m_operands);
		}
		std::vector<const GlExprInterface*> operands() const override
		{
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

		double eval(std::int64_t index, const Position& p) const
		{
			const std::int64_t pixel = index / m_total;
			const int k = m_channelToOperand[static_cast<size_t>(p.c)];
			const int j = m_channelWithinOperand[static_cast<size_t>(p.c)];
			return evalOperand(k, pixel * m_counts[static_cast<size_t>(k)] + j, Position{p.x, p.y, p.z, j}, std::index_sequence_for<Es...>());
		}

	private:
		template <size_t... I>
		double evalOperand(int k, std::int64_t index, const Position& p, std::index_sequence<I...>) const
		{
			double value = 0.0;
			((static_cast<int>(I) == k ? (value = std::get<I>(m_operands).eval(index, p), true) : false) || ...);
			return value;
		}

		std::tuple<Es...> m_operands;
		std::vector<int> m_counts;
		int m_total = 0;
		std::vector<int> m_channelToOperand;
		std::vector<int> m_channelWithinOperand;
	};
}
