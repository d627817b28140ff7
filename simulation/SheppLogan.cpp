#include "simulation/SheppLogan.h"

#include "host/core/Log.h"
#include "host/core/MemoryBudget.h"
#include "host/core/Properties.h"
#include "host/core/SettingLimits.h"

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.SheppLogan";

		/// One record prepared for the voxel loop: everything that does not depend on the voxel.
		struct Ellipsoid
		{
			double value;
			Eigen::Vector3d inverseAxes2;
			Eigen::Vector3d inverseWideAxes2;
			Eigen::Vector3d centre;
			Eigen::Matrix3d rotation;
			/// z range of the points the ellipsoid or its widened copy can reach, with room for
			/// rounding: a slice outside it gets nothing from this ellipsoid.
			double zLow, zHigh;
		};

		/// Rotation of the coordinate axes by phi about z, then theta about x, then psi about z.
		Eigen::Matrix3d eulerZXZ(double phiDeg, double thetaDeg, double psiDeg)
		{
			const double toRad = std::numbers::pi / 180.0;
			const double cf = std::cos(phiDeg * toRad), sf = std::sin(phiDeg * toRad);
			const double ct = std::cos(thetaDeg * toRad), st = std::sin(thetaDeg * toRad);
			const double cp = std::cos(psiDeg * toRad), sp = std::sin(psiDeg * toRad);
			Eigen::Matrix3d r;
			r << cf * cp - ct * sf * sp, sf * cp + ct * cf * sp, sp * st, //
				-cf * sp - ct * sf * cp, -sf * sp + ct * cf * cp, cp * st, //
				sf * st, -cf * st, ct;
			return r;
		}

		std::vector<Ellipsoid> prepare(int count, const double* records, double margin)
		{
			std::vector<Ellipsoid> out;
			out.reserve(static_cast<size_t>(std::max(count, 0)));
			for (int e = 0; e < count; ++e)
			{
				const double* r = records + e * SheppLogan::recordSize;
				const Eigen::Vector3d axes(r[1], r[2], r[3]);
				const Eigen::Vector3d wide = axes.array() + margin;
				const Eigen::Matrix3d rotation = eulerZXZ(r[7], r[8], r[9]);
				const Eigen::Vector3d centre(r[4], r[5], r[6]);
				// A point p of the ellipsoid is R^T (q + centre) with q within the axes, so its z
				// lies within the column's reach of the centre's z.
				const Eigen::Vector3d reach = rotation.col(2).cwiseProduct(axes.cwiseAbs().cwiseMax(wide.cwiseAbs()));
				const double zCentre = rotation.col(2).dot(centre), zHalf = reach.norm() * (1.0 + 1e-9) + 1e-12;
				out.push_back({r[0], axes.array().square().inverse(), wide.array().square().inverse(), centre, rotation, zCentre - zHalf, zCentre + zHalf});
			}
			return out;
		}

		/// Sum of the ellipsoid values at a normalised point; outside an ellipsoid and inside its
		/// widened copy the value falls linearly in the quadric from the surface to the widened surface.
		double sumAt(const std::vector<Ellipsoid>& ellipsoids, const Eigen::Vector3d& p, bool soft)
		{
			double sum = 0.0;
			for (const Ellipsoid& e : ellipsoids)
			{
				const Eigen::Vector3d q = e.rotation * p - e.centre;
				const Eigen::Vector3d q2 = q.array().square();
				const double w = q2.dot(e.inverseAxes2);
				if (w <= 1.0)
					sum += e.value;
				else if (soft)
				{
					const double v = q2.dot(e.inverseWideAxes2);
					if (v <= 1.0)
						sum += e.value * (1.0 - v) / (w - v);
				}
			}
			return sum;
		}

		template <class T>
		T toVoxel(double value)
		{
			if constexpr (std::is_floating_point_v<T>)
				return static_cast<T>(value);
			else
			{
				// Truncation toward zero as for a plain integer conversion; overlapping soft edges can
				// leave the type's range, and wrapping around there would turn a bright rim dark.
				const double t = std::trunc(value);
				return static_cast<T>(std::clamp(t, 0.0, double(std::numeric_limits<T>::max())));
			}
		}

		void beadShell(std::vector<double>& records)
		{
			const double outer[10] = {0.5, 0.92, 0.92, 2.5, 0, 0, -0.95, 0, 0, 0};
			const double inner[10] = {-0.4, 0.78, 0.78, 2.5, 0, 0, -1.05, 0, 0, 0};
			std::copy(outer, outer + 10, records.begin());
			std::copy(inner, inner + 10, records.begin() + 10);
			for (int i = 0; i < 9; ++i)
			{
				const double z = (0.125 * i - 0.5) * 1.25;
				// The middle of the wall: mean radius 0.85 of the two surfaces at their mean centre -1.
				const double radius = 0.85 * std::sqrt(1.0 - std::pow((1.0 + z) / 2.5, 2));
				for (int j = 0; j < 28; ++j)
				{
					const double t = 2.0 * std::numbers::pi * j / 28.0;
					const double bead[10] = {0.5, 0.04, 0.04, 0.04, radius * std::sin(t), radius * std::cos(t), z, 0, 0, 0};
					std::copy(bead, bead + 10, records.begin() + 10 * (2 + 28 * i + j));
				}
			}
		}
	}

	// clang-format off
	const double SheppLogan::m_ellipses[100] = {
		 1.0, 0.69,   0.92,  0.81,  0,     0,      0,    0,   0, 0,
		-0.8, 0.6624, 0.874, 0.78,  0,    -0.0184, 0,    0,   0, 0,
		-0.2, 0.11,   0.31,  0.22,  0.22,  0,      0,  -18,   0, 10,
		-0.2, 0.16,   0.41,  0.28, -0.22,  0,      0,   18,   0, 10,
		 0.1, 0.21,   0.25,  0.41,  0,     0.35,  -0.15, 0,   0, 0,
		 0.1, 0.046,  0.046, 0.05,  0,     0.1,    0.25, 0,   0, 0,
		 0.1, 0.046,  0.046, 0.05,  0,    -0.1,    0.25, 0,   0, 0,
		 0.1, 0.046,  0.023, 0.05, -0.08, -0.605,  0,    0,   0, 0,
		 0.1, 0.023,  0.023, 0.02,  0,    -0.606,  0,    0,   0, 0,
		 0.1, 0.023,  0.046, 0.02,  0.06, -0.605,  0,    0,   0, 0};
	// clang-format on

	SheppLogan::SheppLogan() = default;
	SheppLogan::~SheppLogan() = default;

	void SheppLogan::setParameters(int mode, unsigned int type, int dim, double extent, double smooth, int zDim)
	{
		m_mode = mode;
		m_type = type;
		m_dim = dim;
		m_extent = extent;
		m_smooth = smooth;
		m_zDim = zDim;
	}

	void SheppLogan::configure(const Properties* p)
	{
		if (!p)
			return;
		p->param("mode", m_mode);
		p->param("type", m_type);
		p->param("dim", m_dim);
		p->param("zDim", m_zDim);
		p->param("extent", m_extent);
		p->param("smooth", m_smooth);
	}

	void SheppLogan::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("mode", m_mode);
		p->setParam("type", m_type);
		// The values are attenuation-like, not HU; a spectral simulation reads its volume as HU.
		p->setParamAttributes("type", {{"tooltip", "5121 unsigned 8-bit, 5123 unsigned 16-bit (values 0 to 255), 5126 float (0 to 1); none holds "
		                                           "Hounsfield units: map them with HUCalibration before a SpectralXRaySimulation"}});
		p->setParam("dim", m_dim);
		p->setParam("zDim", m_zDim);
		p->setParam("extent", m_extent);
		p->setParam("smooth", m_smooth);
		// Mode 0 is the head phantom, 1 the bead shell.
		SettingLimits::mark(*p, "mode", 0, 1);
		SettingLimits::mark(*p, "dim", 1, s_largestDim);
		SettingLimits::mark(*p, "zDim", 0, s_largestDim);
		SettingLimits::mark(*p, "extent", 0, std::nullopt, true);
		SettingLimits::mark(*p, "smooth", std::nullopt, std::nullopt);
	}

	bool SheppLogan::createCompatible(const DataList& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new SheppLogan();
		return true;
	}

	int SheppLogan::createGeometry(std::vector<double>& records) const
	{
		const int count = 2 + 9 * 28;
		records.assign(static_cast<size_t>(count * recordSize), 0.0);
		beadShell(records);
		return count;
	}

	template <class T>
	std::unique_ptr<TypedImage<T>> SheppLogan::createPhantom(int count, const double* records) const
	{
		const int dim = m_dim;
		const int nz = m_zDim != 0 ? m_zDim : dim;
		ImageDescriptor descriptor(pixelTypeOf<T>, dim, dim, nz, 1);
		descriptor.spacing = Eigen::Vector3d::Constant(m_extent / dim);
		descriptor.isMetric = true;
		std::unique_ptr<MemImage> created = MemImage::create(descriptor);
		if (!created)
			return nullptr;
		std::unique_ptr<TypedImage<T>> image(TypedImage<T>::cast(created.get()));
		created.release();

		const double scale = std::is_floating_point_v<T> ? 1.0 : 255.0;
		const bool soft = m_smooth > 0.0;
		const std::vector<Ellipsoid> ellipsoids = prepare(count, records, 2.0 * m_smooth / dim);
		const double step = 2.0 / dim;
		const double half = dim / 2.0;
		T* voxels = image->data();

		const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
		for (int i = 0; i < nz; ++i)
		{
			// The slice coordinate is measured with dim, so a shorter stack starts at the phantom's bottom.
			const double z = nz == 1 ? 0.0 : (i - half + 0.5) * step;
			// Only the ellipsoids that reach the slice, in their order: the others add exactly
			// nothing, and a bead shell's slice meets a tenth of its beads.
			std::vector<Ellipsoid> reaching;
			std::copy_if(ellipsoids.begin(), ellipsoids.end(), std::back_inserter(reaching),
				[z](const Ellipsoid& e) { return z >= e.zLow && z <= e.zHigh; });
			for (int j = 0; j < dim; ++j)
			{
				const double y = (j - half + 0.5) * step;
				T* row = voxels + (std::int64_t(i) * dim + j) * dim;
				for (int k = 0; k < dim; ++k)
				{
					const double x = (k - half + 0.5) * step;
					row[k] = toVoxel<T>(sumAt(reaching, Eigen::Vector3d(x, y, z), soft) * scale);
				}
			}
		}
		const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
		Log::logLazy(Log::Info, logCategory, [&] {
			std::ostringstream s;
			s << "Creating Shepp-Logan phantom volume took " << ms << " ms";
			return s.str();
		});
		return image;
	}

	template std::unique_ptr<TypedImage<std::uint8_t>> SheppLogan::createPhantom<std::uint8_t>(int, const double*) const;
	template std::unique_ptr<TypedImage<std::uint16_t>> SheppLogan::createPhantom<std::uint16_t>(int, const double*) const;
	template std::unique_ptr<TypedImage<float>> SheppLogan::createPhantom<float>(int, const double*) const;

	void SheppLogan::compute()
	{
		// A setting that cannot give a volume fails the run with its reason: an earlier volume
		// left in place must not pass for this one.
		const auto refuse = [this](int status, const std::string& reason) {
			Log::log(Log::Error, logCategory, reason);
			m_status = status;
		};
		if (m_mode != 0 && m_mode != 1)
			return refuse(Unusable, "mode = " + std::to_string(m_mode) + ": must be 0 (head phantom) or 1 (bead shell).");
		if (m_type != 5121 && m_type != 5123 && m_type != 5126)
			return refuse(Unusable, "Unsupported pixel type " + std::to_string(m_type) + ": use 5121 (8-bit), 5123 (16-bit) or 5126 (float).");
		if (m_dim < 1 || m_dim > s_largestDim)
			return refuse(Unusable, "The size dim = " + std::to_string(m_dim) + " is outside 1 to " + std::to_string(s_largestDim) + " voxels.");
		if (m_zDim < 0 || m_zDim > s_largestDim)
			return refuse(Unusable, "The slice count zDim = " + std::to_string(m_zDim) + " is outside 0 (as many as dim) to " + std::to_string(s_largestDim) + ".");
		if (!(std::isfinite(m_extent) && m_extent > 0.0) || !std::isfinite(m_smooth))
			return refuse(Unusable, "The extent must be a positive number of mm and the smoothing a number of voxels.");

		const int nz = m_zDim != 0 ? m_zDim : m_dim;
		const double bytes = double(m_dim) * m_dim * nz * (m_type == 5121 ? 1 : m_type == 5123 ? 2 : 4);
		if (const auto why = MemoryBudget::shortfall(bytes, "A volume of " + std::to_string(m_dim) + " x " + std::to_string(m_dim) + " x " + std::to_string(nz) + " voxels"))
			return refuse(Unusable, *why + ".");

		std::vector<double> beads;
		const double* records = m_ellipses;
		int count = 10;
		if (m_mode == 1)
		{
			count = createGeometry(beads);
			records = beads.data();
		}

		std::unique_ptr<MemImage> image;
		switch (m_type)
		{
		case 5121: image = createPhantom<std::uint8_t>(count, records); break;
		case 5123: image = createPhantom<std::uint16_t>(count, records); break;
		default: image = createPhantom<float>(count, records); break;
		}
		if (!image)
			return refuse(Error, "Cannot create a volume of " + std::to_string(m_dim) + " x " + std::to_string(m_dim) + " x " + std::to_string(nz) + " voxels.");
		auto set = std::make_unique<SharedImageSet>(std::move(image));
		set->setModality(Data::Modality::CT);
		m_output = std::move(set);
		m_status = Success;
	}

	OwningDataList SheppLogan::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		return list;
	}
}
