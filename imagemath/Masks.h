#pragma once
// Masks and expressions: a mask leaf turns a host mask applied to an operand into an expression
// value (membership per pixel); an operand mask turns an expression over the pixel value (its
// StashVariable leaves) into a host mask.
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImageMathNodes.h"
#include "imagemath/Array.h"
#include "imagemath/ExprBaseTpl.h"
#include "imagemath/Leaves.h"
#include "imagemath/Stash.h"

#include <mutex>

namespace Kestrion::ImageMath
{
	namespace internal
	{
		/// GL side of mask leaves: masks of this stand-in have no GL form, so trees holding them
		/// run on the CPU (their device strategy is 0); the text only names the leaf.
		class MaskLeafGl : public GlForwardingBase
		{
		public:
			std::string evalString(bool tag) const override
			{
				if (tag)
					tagAndAssignNamesHelper(*this, "");
				return m_name;
			}

		protected:
			std::string m_name = "uninitialized";
		};
	}

	/// Mask membership of the operand's pixels: the operand's channel values (at most four) and the
	/// pixel position go to the mask; its answer is the leaf's value. One channel.
	template <class E>
	class MaskLeaf : public ExprBaseTpl<MaskLeaf<E>>, public ExprInterface, public internal::MaskLeafGl
	{
	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		MaskLeaf(const E& operand, std::shared_ptr<const Mask> mask)
			: m_operand(operand)
			, m_mask(std::move(mask))
			, m_channels(operand.imgDesc().channels)
		{
		}

		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_operand.imgDesc();
			d.channels = 1;
			return d;
		}
		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_mask && !m_mask->glMask() ? CpuOnly : m_operand.deviceStrategy(); }
		const Mask* mask() const { return m_mask.get(); }
		std::vector<internal::GlExprInterface*> children() override { return {&m_operand}; }
		std::vector<const internal::GlExprInterface*> children() const override { return {&m_operand}; }

		auto convertToSharedImgExpr(int i) const { return MaskLeaf<decltype(m_operand.convertToSharedImgExpr(i))>(m_operand.convertToSharedImgExpr(i), m_mask); }
		template <class T>
		auto convertToMemImgExpr() const
		{
			return MaskLeaf<decltype(m_operand.template convertToMemImgExpr<T>())>(m_operand.template convertToMemImgExpr<T>(), m_mask);
		}

		/// `index` is the pixel index (one channel).
		double eval(std::int64_t index, const internal::Position& p) const
		{
			float values[4] = {0, 0, 0, 0};
			for (int c = 0; c < std::min(m_channels, 4); ++c)
				values[c] = static_cast<float>(m_operand.eval(index * m_channels + c, internal::Position{p.x, p.y, p.z, c}));
			return m_mask ? m_mask->maskValue(Eigen::Vector3i(p.x, p.y, p.z), values) : 0.0;
		}

	private:
		E m_operand;
		std::shared_ptr<const Mask> m_mask;
		int m_channels = 1;
	};

	/// A host mask defined by an expression E over the pixel value: E's StashVariable<T> leaves read
	/// the value handed to maskValue (converted to T); the answer is E's value truncated to an integer.
	template <class E, class T>
	class OperandMask : public Mask
	{
	public:
		explicit OperandMask(const E& expression)
			: m_expression(expression)
			, m_entries(internal::makeStashEntries<T>(4))
			, m_entryLocks(std::make_unique<std::mutex[]>(m_entries->size()))
		{
			internal::substituteStashVariables<T>(m_expression, m_entries.get());
		}
		OperandMask(const OperandMask& other)
			: OperandMask(other.m_expression)
		{
		}

		bool requiresPixelValue() const override { return true; }

		/// The value is converted on every call: a cache keyed by position alone would answer a
		/// second query of the same position with another value (another frame, changed data) from
		/// stale values. Each call holds its thread's entry locked (uncontended within one team):
		/// callers outside OpenMP regions, and threads of concurrent teams (frames of a set run on a
		/// pool, each with its own team), share thread numbers and so entries.
		std::uint8_t maskValue(const Eigen::Vector3i& position, const float value[4]) const override
		{
			internal::StashEntry<T>& entry = internal::threadEntry(*m_entries);
			std::lock_guard lock(m_entryLocks[static_cast<size_t>(&entry - m_entries->data())]);
			return evaluate(position, value, entry);
		}

		bool isCompatible(const SharedImage* frame) const override
		{
			if (!frame)
				return false;
			const ImageDescriptor d = m_expression.imgDesc();
			if (static_cast<std::int64_t>(std::max(d.width, 0)) * std::max(d.height, 0) * std::max(d.slices, 0) * std::max(d.channels, 0) <= 1)
				return true;
			return d.isApprox(frame->descriptor(), ImageDescriptor::IgnorePixelType | ImageDescriptor::IgnoreChannels | ImageDescriptor::IgnoreShiftScale |
			                                           ImageDescriptor::IgnoreMetric);
		}

		/// Uniforms of the GL form: whether T is an integer type and the range of its normalised
		/// texture format (stored = normalised * scale + shift).
		int setIncludeArguments(UniformSink& program, const std::string& prefix) const
		{
			program.setArgument(prefix + "MaskInteger", std::is_integral_v<T>);
			program.setArgument(prefix + "MaskTypeShift", static_cast<float>(typeShift()));
			program.setArgument(prefix + "MaskTypeScale", static_cast<float>(typeScale()));
			return 3;
		}

	private:
		static double typeShift() { return std::is_integral_v<T> && std::is_signed_v<T> ? static_cast<double>(std::numeric_limits<T>::lowest()) : 0.0; }
		static double typeScale()
		{
			if constexpr (std::is_integral_v<T>)
				return sizeof(T) == 4 ? 4294967296.0 : static_cast<double>(std::numeric_limits<std::make_unsigned_t<T>>::max());
			else
				return 1.0;
		}

		std::uint8_t evaluate(const Eigen::Vector3i& position, const float value[4], internal::StashEntry<T>& entry) const
		{
			for (int c = 0; c < 4; ++c)
				entry.values[static_cast<size_t>(c)] = value ? static_cast<T>(value[c]) : T{};
			const double v = m_expression.eval(0, internal::Position{position.x(), position.y(), position.z(), 0});
			return static_cast<std::uint8_t>(std::clamp(v == v ? std::trunc(v) : 0.0, 0.0, 255.0));
		}

		E m_expression;
		std::unique_ptr<std::vector<internal::StashEntry<T>>> m_entries;
		std::unique_ptr<std::mutex[]> m_entryLocks;
	};

	template <class T, class E>
	std::unique_ptr<OperandMask<E, T>> makeOperandMask(const E& expression)
	{
		return std::make_unique<OperandMask<E, T>>(expression);
	}
}
