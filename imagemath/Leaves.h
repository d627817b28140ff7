#pragma once
// Leaves for values the expression does not compute itself: a ready-made GLSL text, the
// placeholder of update expressions (Variable) and the stashed values of a stash node or mask
// (StashVariable).
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"

#include <omp.h>

#include <vector>

namespace Kestrion::ImageMath
{
	/// A piece of GLSL with the descriptor it stands for. It has no CPU evaluation: trees with it
	/// are only turned into text.
	class StringLeaf : public ExprBaseTpl<StringLeaf>, public ExprInterface, public internal::GlPlainLeafBase
	{
	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = 0;

		StringLeaf(std::string text, const ImageDescriptor& descriptor, int tag = 0)
			: m_text(std::move(text))
			, m_tag(tag)
			, m_descriptor(descriptor)
		{
		}
		std::string evalString(bool) const override { return m_text; }
		ImageDescriptor imgDesc() const override { return m_descriptor; }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return FollowData; }
		int tag() const { return m_tag; }
		StringLeaf convertToSharedImgExpr(int) const { return *this; }

	private:
		std::string m_text;
		int m_tag = 0;
		ImageDescriptor m_descriptor;
	};

	/// The placeholder of output-update expressions: replaced by an image leaf before evaluation,
	/// or read from the shader's "varval" in host shaders.
	class Variable : public ExprBaseTpl<Variable>, public ExprInterface, public internal::VariableGl
	{
	public:
		static constexpr bool kRunTimeTyped = true;
		static constexpr bool kHasVariable = true;
		static constexpr int kLevel = 0;

		explicit Variable(int channels = 1)
			: m_channels(channels)
		{
		}
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d(PixelType::UByte, 0, 0, 0, m_channels);
			return d;
		}
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return FollowData; }
		bool isPlaceholder() const override { return true; }
		Variable convertToSharedImgExpr(int) const { return *this; }
		int channels() const { return m_channels; }

	private:
		int m_channels = 1;
	};

	namespace internal
	{
		/// Values of one pixel kept for one OpenMP thread. Room for the expensive expression's
		/// channels is allocated by the owner (never a fixed maximum).
		template <class T>
		struct StashEntry
		{
			std::int64_t index = -1;
			std::vector<T> values;
		};

		/// The entry of the calling OpenMP thread. A team larger than the list (made when the owner
		/// was built) wraps around instead of reading past the end.
		template <class T>
		StashEntry<T>& threadEntry(std::vector<StashEntry<T>>& entries)
		{
			const size_t t = static_cast<size_t>(omp_get_thread_num());
			return entries[t < entries.size() ? t : t % entries.size()];
		}
	}

	/// Reads channel c of the calling OpenMP thread's stash entry.
	template <class T>
	class StashVariable : public ExprBaseTpl<StashVariable<T>>, public ExprInterface, public internal::VariableGl
	{
	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = 0;

		explicit StashVariable(int channels = 1)
			: m_channels(channels)
		{
		}
		ImageDescriptor imgDesc() const override { return ImageDescriptor(pixelTypeOf<T>, 0, 0, 0, m_channels); }
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return FollowData; }
		bool isPlaceholder() const override { return false; }
		StashVariable convertToSharedImgExpr(int) const { return *this; }
		template <class U>
		StashVariable convertToMemImgExpr() const
		{
			return *this;
		}
		double eval(std::int64_t, const internal::Position& p) const
		{
			return static_cast<double>(internal::threadEntry(*m_entries).values[static_cast<size_t>(p.c)]);
		}

		void bind(std::vector<internal::StashEntry<T>>* entries) { m_entries = entries; }

	private:
		std::vector<internal::StashEntry<T>>* m_entries = nullptr;
		int m_channels = 1;
	};
}
