#pragma once
// Synthetic test volumes made of constant-valued ellipsoids: the three-dimensional modified
// Shepp-Logan head phantom, or a bead-shell phantom (a tube wall narrowing upwards with 252
// small beads in it). Ellipsoid edges can be softened by a ramp a few voxels wide.
#include "host/lib/Algorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <vector>

namespace Kestrion::CT
{
	class SheppLogan : public Algorithm
	{
	public:
		/// Values per ellipsoid record: A (added inside), semi-axes a, b, c, centre x0, y0, z0 and
		/// the rotation angles phi, theta, psi in degrees. Lengths are in normalised units, where
		/// -1..1 spans the volume's width and height.
		static constexpr int recordSize = 10;
		/// The ten records of the modified Shepp-Logan head phantom.
		static const double m_ellipses[100];
		/// The largest "dim" and "zDim": beyond this a volume cannot be held in memory.
		static constexpr int s_largestDim = 16384;

		SheppLogan();
		~SheppLogan() override;

		void setParameters(int mode, unsigned int type, int dim, double extent, double smooth, int zDim);

		void configure(const Properties* p) override;
		/// "mode" (0 the head phantom, 1 the bead shell), "type", "dim", "zDim" (0: as many slices
		/// as dim), "extent" (mm) and "smooth" (voxels); mode, sizes, extent and smoothing carry
		/// their hard limits (SettingLimits).
		void configuration(Properties* p) const override;

		/// Runs only without input data.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void compute() override;
		OwningDataList takeOutput() override;

		/// Fills `records` with the bead-shell geometry; returns its record count (254).
		int createGeometry(std::vector<double>& records) const;

		/// Rasterises the first `count` records into a new image of T (std::uint8_t,
		/// std::uint16_t or float); null when the image cannot be made.
		template <class T>
		std::unique_ptr<TypedImage<T>> createPhantom(int count, const double* records) const;

		int mode() const { return m_mode; }
		unsigned int type() const { return m_type; }
		int dim() const { return m_dim; }
		int zDim() const { return m_zDim; }
		double extent() const { return m_extent; }
		double smooth() const { return m_smooth; }

	private:
		int m_mode = 0;
		unsigned int m_type = 5123;
		int m_dim = 256;
		int m_zDim = 0;
		double m_extent = 51.2;
		double m_smooth = 1.0;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
