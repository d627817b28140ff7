#pragma once
// Makes the legacy geometry of one projection set editable through configurations: configure and
// configuration are those of the geometry, plus the key "matrices", a 3x4 camera file ("P_CV.txt"
// layout) whose matrices replace the geometry's frames. Keys given beside "matrices" win over
// what the file changed. compute does nothing; an editor works on geometry() directly.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"

#include <string>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	class ConeBeamGeometryAlgorithm : public Algorithm
	{
	public:
		ConeBeamGeometryAlgorithm(SharedImageSet& set, ConeBeamGeometry& geometry);
		/// Bound to a geometry of no image set (a simulation's): "width", "height" and "frames"
		/// then give the frame size and count that a camera file is read for.
		explicit ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry);
		~ConeBeamGeometryAlgorithm() override;

		/// Exactly one projection set.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		void compute() override {}

		/// The live legacy geometry of the set's metadata, and the set (null without one).
		ConeBeamGeometry& geometry() const { return m_geometry; }
		SharedImageSet* set() const { return m_set; }
		const std::string& matricesPath() const { return m_matricesPath; }

		Parameter<int> p_width{"width", 0, this};
		Parameter<int> p_height{"height", 0, this};
		Parameter<int> p_frames{"frames", 0, this};

	private:
		SharedImageSet* m_set = nullptr;
		ConeBeamGeometry& m_geometry;
		std::string m_matricesPath;
	};
}
