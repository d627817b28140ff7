#pragma once
// The operations transform whole image sets: while one lives, the set's frame selection is
// cleared, so that expression assignments and reductions reach every frame; the selection comes
// back afterwards.
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	class FullSetSelection
	{
	public:
		explicit FullSetSelection(SharedImageSet& set)
			: m_set(set)
			, m_saved(set.selection())
		{
			if (!m_saved.empty())
				m_set.setSelection(Selection());
		}
		~FullSetSelection()
		{
			if (!m_saved.empty())
				m_set.setSelection(m_saved);
		}
		FullSetSelection(const FullSetSelection&) = delete;
		FullSetSelection& operator=(const FullSetSelection&) = delete;

	private:
		SharedImageSet& m_set;
		Selection m_saved;
	};
}
