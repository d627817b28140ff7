#pragma once
// Channel views: channel k of the view is channel indices[k] of the operand. As an assignment
// target a view writes only the listed channels of its image.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"

namespace Kestrion::ImageMath::internal
{
	/// Channel indices[p.c] of the operand. Operands with a pixel grid (width > 0) are re-addressed;
	/// grid-less ones (constants) take the index as it is.
	template <class E>
	double swizzleValue(const E& operand, const std::uint64_t* indices, std::int64_t width, std::int64_t height, std::int64_t channels, std::int64_t index,
	                    const Position& p)
	{
		const std::uint64_t d = indices[static_cast<size_t>(p.c)];
		if (width > 0)
			index = ((static_cast<std::int64_t>(p.z) * height + p.y) * width + p.x) * channels + static_cast<std::int64_t>(d);
		return operand.eval(index, Position{p.x, p.y, p.z, static_cast<int>(d)});
	}

	/// Assignment-loop kernel of a channel view (see cpuKernelOf); the indices are the source node's.
	template <class E>
	struct SwizzleKernel
	{
		E operand;
		const std::uint64_t* indices;
		std::int64_t width, height, channels;
		double eval(std::int64_t index, const Position& p) const { return swizzleValue(operand, indices, width, height, channels, index, p); }
	};

	template <class E>
	class ChannelSwizzleViewTpl : public ExprBaseTpl<ChannelSwizzleViewTpl<E>>, public ChannelSwizzleViewBase, public ChannelSwizzleViewGl
	{
	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;
		using Operand = E;

		ChannelSwizzleViewTpl(std::vector<std::uint64_t> indices, const E& operand)
			: m_indices(std::move(indices))
			, m_operand(operand)
		{
			cacheOperandLayout();
		}

		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return minStrategy(m_operand.deviceStrategy(), m_indices.size() <= 4 ? FollowData : CpuOnly); }
		const GlExprInterface& operand() const override { return m_operand; }
		GlExprInterface& operand() override { return m_operand; }
		const std::vector<std::uint64_t>& indices() const override { return m_indices; }
		const E& operandExpr() const { return m_operand; }

		auto convertToSharedImgExpr(int i) const
		{
			return ChannelSwizzleViewTpl<decltype(m_operand.convertToSharedImgExpr(i))>(m_indices, m_operand.convertToSharedImgExpr(i));
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			return ChannelSwizzleViewTpl<decltype(m_operand.template convertToMemImgExpr<T>())>(m_indices, m_operand.template convertToMemImgExpr<T>());
		}
		/// The same view over another operand (the placeholder's replacement).
		template <class Leaf>
		ChannelSwizzleViewTpl<Leaf> substituteVariable(const Leaf& leaf) const
		{
			return ChannelSwizzleViewTpl<Leaf>(m_indices, leaf);
		}

		/// The kernel takes this node's operand layout: a CPU form's operand has the same sizes and
		/// channels as the frame form's.
		template <class T>
		auto cpuKernel() const
		{
			using C = decltype(cpuKernelOf<T>(m_operand));
			return SwizzleKernel<C>{cpuKernelOf<T>(m_operand), m_indices.data(), m_operandWidth, m_operandHeight, m_operandChannels};
		}
		double eval(std::int64_t index, const Position& p) const
		{
			return swizzleValue(m_operand, m_indices.data(), m_operandWidth, m_operandHeight, m_operandChannels, index, p);
		}

		/// Channel assignment (views over assignable frame or set leaves): only the listed
		/// channels of the image change. See imagemath/ChannelAssignment.h.
		template <class Tree>
		bool assign(const Tree& tree) const;
		template <class Tree>
		const ChannelSwizzleViewTpl& operator=(const Tree& tree) const
		{
			assign(tree);
			return *this;
		}
		/// The image of the operand leaf (views used as assignment targets).
		auto image() const { return m_operand.image(); }
		bool storedValues() const { return m_operand.storedValues(); }

		template <class F>
		auto transformLeaves(const F& f) const
		{
			auto operand = mapLeaves(m_operand, f);
			return ChannelSwizzleViewTpl<decltype(operand)>(m_indices, operand);
		}

	private:
		void cacheOperandLayout()
		{
			const ImageDescriptor d = m_operand.imgDesc();
			m_operandWidth = d.width;
			m_operandHeight = d.height;
			m_operandChannels = d.channels;
		}

		std::vector<std::uint64_t> m_indices;
		E m_operand;
		std::int64_t m_operandWidth = 0;
		std::int64_t m_operandHeight = 0;
		std::int64_t m_operandChannels = 1;
	};
}
