#pragma once
// Channel reductions: the channels of every pixel folded into one value (sum, maximum or
// Euclidean length).
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"
#include "imagemath/ImgOps.h"

namespace Kestrion::ImageMath::internal
{
	/// The C channels of the operand at the pixel folded by op. The output has one channel, so
	/// `index` is the pixel index.
	template <class Op, class E>
	double foldChannels(const E& operand, const Op& op, int C, std::int64_t index, const Position& p)
	{
		if (C <= 0)
			return 0.0;
		auto channel = [&](int c) { return operand.eval(index * C + c, Position{p.x, p.y, p.z, c}); };
		if constexpr (std::is_same_v<Op, ImgOps::length>)
		{
			double sum = 0.0;
			for (int c = 0; c < C; ++c)
			{
				const double v = channel(c);
				sum += v * v;
			}
			return std::sqrt(sum);
		}
		else
		{
			double folded = channel(0);
			for (int c = 1; c < C; ++c)
			{
				const double v = channel(c);
				if constexpr (std::is_same_v<Op, ImgOps::max>)
					folded = v > folded ? v : folded;
				else
					folded = op.value(folded, v);
			}
			return folded;
		}
	}

	/// Assignment-loop kernel of a channel reduction (see cpuKernelOf); the operation is the source node's.
	template <class Op, class E>
	struct ChannelFoldKernel
	{
		E operand;
		const Op* op;
		int channels;
		double eval(std::int64_t index, const Position& p) const { return foldChannels(operand, *op, channels, index, p); }
	};

	template <class Op, class E>
	class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, E>>, public ChannelReductionBase, public ChannelReductionGl
	{
		static constexpr bool kIsLength = std::is_same_v<Op, ImgOps::length>;

	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped && !kIsLength;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		ChannelReductionTpl(const E& operand, const Op& op = Op())
			: m_operand(operand)
			, m_op(op)
		{
			m_resultType = kIsLength ? PixelType::Double : (E::kRunTimeTyped ? m_operand.imgDesc().pixelType : PixelType::Double);
			m_operandChannels = m_operand.imgDesc().channels;
		}

		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		const GlExprInterface& operand() const override { return m_operand; }
		GlExprInterface& operand() override { return m_operand; }
		const ImgOps::BinaryImgOpGl& op() const override { return m_op; }
		bool isLength() const override { return kIsLength; }

		auto convertToSharedImgExpr(int i) const
		{
			return ChannelReductionTpl<Op, decltype(m_operand.convertToSharedImgExpr(i))>(m_operand.convertToSharedImgExpr(i), m_op);
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			return ChannelReductionTpl<Op, decltype(m_operand.template convertToMemImgExpr<T>())>(m_operand.template convertToMemImgExpr<T>(), m_op);
		}

		/// The kernel takes this node's operand channel count: a CPU form's operand has the same
		/// channels as the frame form's.
		template <class T>
		auto cpuKernel() const
		{
			using C = decltype(cpuKernelOf<T>(m_operand));
			return ChannelFoldKernel<Op, C>{cpuKernelOf<T>(m_operand), &m_op, m_operandChannels};
		}
		double eval(std::int64_t index, const Position& p) const { return foldChannels(m_operand, m_op, m_operandChannels, index, p); }

		template <class F>
		auto transformLeaves(const F& f) const
		{
			auto operand = mapLeaves(m_operand, f);
			return ChannelReductionTpl<Op, decltype(operand)>(operand, m_op);
		}

	private:
		E m_operand;
		Op m_op;
		int m_operandChannels = 1;
	};
}
