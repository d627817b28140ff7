#pragma once
// Ordered subsets of n projection frames as lists of frame indices from 0. Mode 0 interleaves
// the frames so that consecutive subsets come from far-apart directions; mode 1 cuts a random
// permutation. Mode 2 (subsets by projection angle) is not offered: nothing selects it, and
// compute leaves the subsets as they are for it, as for any unknown mode.
#include <vector>

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	class ProjectionSets
	{
	public:
		enum Mode : int
		{
			Orthogonal = 0,
			Random = 1,
			ByAngle = 2
		};

		/// The geometry (may be null) is kept for the angle mode; it is not owned.
		explicit ProjectionSets(const ConeBeamGeometry* geometry);

		/// Replaces the subsets by those of n frames with at most s frames each; nothing changes
		/// for n < 1 and for modes that are not offered. A size below 1 gives no subsets.
		void compute(int n, int s);

		const std::vector<std::vector<int>>& subsets() const { return m_subsets; }
		const ConeBeamGeometry* geometry() const { return m_geometry; }
		int mode() const { return m_mode; }
		void setMode(int mode) { m_mode = mode; }

	private:
		const ConeBeamGeometry* m_geometry;
		int m_mode = Orthogonal;
		std::vector<std::vector<int>> m_subsets;
	};
}
