/*
 * Computes a 0/1 mask that keeps the voxels inside the cone seen by the detector and, optionally,
 * inside a cylinder around the rotation axis. The orbit frame and the cone angles are derived from
 * the projection geometry; Rule evaluates the mask on the CPU, while the CropFan leaf emits the
 * same test as GLSL. On the shader path the leaf must be tagged first, since the uniforms, the
 * local variables and the condition are all linked by the names assigned there. Both paths must be
 * changed together to keep their results equal.
 */
#include "solvers/CropFan.h"

#include "data/PerFrameGeometry.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"
#include "imagemath/ImageMath.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <typeindex>

namespace Kestrion::CT
{
	namespace CropFanDetail
	{
		namespace
		{
			constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

			// A zero vector has no direction and is returned unchanged.
			Eigen::Vector3d normalisedIfNonZero(const Eigen::Vector3d& v) { return v.squaredNorm() > 0.0 ? v.normalized() : v; }

			/// Elevation of the ray from `source` through `point` above the world xy plane.
			double elevation(const Eigen::Vector3d& source, const Eigen::Vector3d& point)
			{
				const Eigen::Vector3d d = point - source;
				// Signed, in radians: d = (3, 4, 5) gives atan2(5, 5), or 45 degrees, and a point
				// below the source gives a negative angle.
				return std::atan2(d.z(), d.head<2>().norm());
			}

			double sourcePatDistance(const SharedImageSet& projections)
			{
				return ParametricGeometryGenerator::getOrFitParametricGeometry(projections).p_sourcePatDistance.value();
			}
		}

		// The centre is the point with the least summed squared distance to the central rays, and
		// the axis is the direction the rays point along least. A frame is returned even when
		// undetermined; checkGeometry is what tests the flag.
		OrbitFrame orbitFrame(const SharedImageSet& projections)
		{
			Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
			Eigen::Matrix3d C = Eigen::Matrix3d::Zero();
			Eigen::Vector3d b = Eigen::Vector3d::Zero();
			bool raysRead = projections.size() > 0;
			for (int i = 0; i < projections.size(); ++i)
			{
				const auto rays = Utils::backproject(projections, i, {Eigen::Vector2d::Zero()}, ImageMath::ImageCoordinates);
				if (rays.empty())
				{
					// The remaining rays are still accumulated, but one unreadable ray is enough
					// to mark the frame undetermined.
					raysRead = false;
					continue;
				}
				const Eigen::Vector3d d = normalisedIfNonZero(rays.front().direction());
				const Eigen::Vector3d& s = rays.front().start();
				const Eigen::Matrix3d ddT = d * d.transpose();
				// I - d d^T removes the part along the ray, which says nothing about the centre: d
				// = (1, 0, 0) and s = (-5, 2, 0) add (0, 2, 0) to b, constraining y and z only.
				A += Eigen::Matrix3d::Identity() - ddT;
				C += ddT;
				b += s - d * d.dot(s);
			}
			OrbitFrame frame;
			const Eigen::Vector3d centre = A.inverse() * b;

			const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(C);
			// Eigenvalues come in increasing order, so column 0 is the axis; for rays lying in one
			// plane it is the plane's normal.
			Eigen::Vector3d axis = eigen.eigenvectors().col(0);
			// An eigenvector's sign is arbitrary; turning it towards +z keeps up and down, and so
			// phiMin and phiMax, from swapping.
			if (axis.dot(Eigen::Vector3d::UnitZ()) < 0.0)
				axis = -axis;
			axis = normalisedIfNonZero(axis);
			// Switches to x when the axis is within about 26 degrees of y, where the cross product
			// would come close to vanishing.
			const Eigen::Vector3d reference = std::abs(axis.dot(Eigen::Vector3d::UnitY())) > 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
			const Eigen::Vector3d u = normalisedIfNonZero(axis.cross(reference));
			const Eigen::Vector3d v = normalisedIfNonZero(axis.cross(u));
			frame.centerToWorld.col(0) << u, 0.0;
			frame.centerToWorld.col(1) << v, 0.0;
			frame.centerToWorld.col(2) << axis, 0.0;
			frame.centerToWorld.col(3) << centre, 1.0;

			// Parallel central rays (or a single one) leave A singular: its smallest eigenvalue
			// vanishes against the largest, and the centre is not determined.
			const Eigen::Vector3d spread = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(A, Eigen::EigenvaluesOnly).eigenvalues();
			// Two rays along x give eigenvalues 0, 2, 2 and fail; one along x and one along y give
			// 1, 1, 2 and pass.
			frame.determined = raysRead && frame.centerToWorld.allFinite() && spread.allFinite() && spread(0) > 1e-9 * spread(2);
			return frame;
		}

		// Averages over all frames the elevations of the rays through the middle of two opposite
		// detector edges, and returns them in radians, smaller first.
		Eigen::Vector2d coneAngles(const SharedImageSet& projections)
		{
			const int n = projections.size();
			if (n == 0)
				return Eigen::Vector2d::Constant(kNaN);
			double sum1 = 0.0, sum2 = 0.0;
			for (int i = 0; i < n; ++i)
			{
				const Eigen::Matrix4d Q = GeometryUtils::matrixGlToImage(projections, i);
				const Eigen::Vector3d e = projections.get(i)->descriptor().extent();
				Eigen::Vector3d source, p1, p2;
				// A frame whose edge rays cannot be formed makes the mean not a number.
				if (!ProjectiveGeometry::reproject(Q, Eigen::Vector2d(0.5, 1.0), e.x(), source, p1) ||
				    !ProjectiveGeometry::reproject(Q, Eigen::Vector2d(0.5, 0.0), e.y(), source, p2))
					return Eigen::Vector2d::Constant(kNaN);
				sum1 += elevation(source, p1);
				sum2 += elevation(source, p2);
			}
			Eigen::Vector2d angles(sum1 / n, sum2 / n);
			// Which edge is the upper one depends on the detector's orientation, so the order is
			// settled here.
			if (angles.x() > angles.y())
				std::swap(angles.x(), angles.y());
			return angles;
		}

		double Rule::value(const Eigen::Vector3d& tc) const
		{
			// No division by the fourth coordinate: the transform is taken to be affine.
			const Eigen::Vector3d q = (textureToGeometry * tc.homogeneous()).head<3>();
			const double r = q.head<2>().norm();
			// Uses the shortest in-plane distance from the voxel to the source circle, hence its
			// steepest view over the orbit: distance 600, r = 100 and z = 50 give atan2(50, 500),
			// about 5.7 degrees.
			const double phi = std::atan2(q.z(), sourcePatDistance - r);
			const bool insideRadius = !(r > cropRadius);
			bool inside = true;
			switch (mode)
			{
				case CropFanModes::NONE: break;
				// The comparisons are negated so that a NaN angle or limit keeps the voxel instead
				// of cropping it.
				case CropFanModes::BOTH: inside = !(phi < phiMin || phi > phiMax); break;
				case CropFanModes::TOPONLY: inside = !(phi > phiMax); break;
				case CropFanModes::BOTTOMONLY: inside = !(phi < phiMin); break;
				// An unknown mode crops nothing, not even by radius.
				default: return 1.0;
			}
			return inside && (!useRadius || insideRadius) ? 1.0 : 0.0;
		}
	}

	namespace
	{
		ImageDescriptor glslDescriptor(int channels) { return ImageDescriptor(PixelType::Double, 0, 0, 0, channels); }
		ImageMath::StringLeaf text(const std::string& glsl, int channels = 1) { return ImageMath::StringLeaf(glsl, glslDescriptor(channels)); }

		// GLSL counterpart of the mode switch in Rule::value. An unknown mode yields an empty
		// string, which evalString turns into its error text.
		std::string conditionText(int mode, const std::string& n)
		{
			switch (mode)
			{
				case CropFanModes::NONE: return "1.0";
				case CropFanModes::BOTH: return "!( (" + n + "Phi" + " < " + n + "PhiMinVar" + " ) || ( " + n + "Phi" + " > " + n + "PhiMaxVar" + ")  )";
				case CropFanModes::TOPONLY: return "!( " + n + "Phi" + " > " + n + "PhiMaxVar" + " )";
				case CropFanModes::BOTTOMONLY: return "!( " + n + "Phi" + " < " + n + "PhiMinVar" + " )";
				default: return {};
			}
		}
	}

	CropFan::CropFan(const SharedImageSet& projections, const ImageDescriptorWorld& volume, Mode mode, double radius)
		: ProjectiveGeometryImageMathLeaf(projections, {})
		, m_volume(volume)
		, m_mode(mode)
		, m_radius(radius)
	{
		// The tagger's frame list: every frame, so that array uniforms other leaves register with
		// the shared tagger are sized for the whole set.
		m_frames.resize(static_cast<size_t>(std::max(projections.size(), 0)));
		for (size_t i = 0; i < m_frames.size(); ++i)
			m_frames[i] = static_cast<int>(i);
	}

	CropFan CropFan::convertToSharedImgExpr(int) const
	{
		CropFan copy(*this);
		// Deriving the rule walks all projections, so it is done once and then shared by further
		// copies; an existing rule is kept as it is.
		if (!copy.m_rule)
			copy.m_rule = std::make_shared<const CropFanDetail::Rule>(rule());
		return copy;
	}

	double CropFan::cropRadiusMm() const
	{
		const Eigen::Vector3d extent = m_volume.descriptor.extent();
		// The radius is a fraction of half the larger in-plane extent: 0.8 on a 200 x 300 volume
		// gives 120.
		return 0.5 * m_radius * std::max(extent.x(), extent.y());
	}

	CropFanDetail::Rule CropFan::rule() const
	{
		CropFanDetail::Rule rule;
		const CropFanDetail::OrbitFrame frame = CropFanDetail::orbitFrame(m_set);
		const Eigen::Vector2d angles = CropFanDetail::coneAngles(m_set);
		// Applied right to left: texture coordinates to world, then world to the orbit frame.
		rule.textureToGeometry = frame.centerToWorld.inverse() * m_volume.textureToWorldMatrix();
		rule.sourcePatDistance = CropFanDetail::sourcePatDistance(m_set);
		rule.phiMin = angles.x();
		rule.phiMax = angles.y();
		rule.cropRadius = cropRadiusMm();
		rule.mode = m_mode;
		// Zero switches the radius test off; it does not mean a cylinder of no width.
		rule.useRadius = !(m_radius == 0.0);
		return rule;
	}

	bool CropFan::checkGeometry() const
	{
		std::string problem;
		// The first failing test is the one reported, so a single projection is logged as too few
		// projections and not as an undetermined centre.
		if (m_set.size() < 2)
			problem = "it needs at least two projections";
		else if (!CropFanDetail::orbitFrame(m_set).determined)
			problem = "the central rays do not determine a rotation centre";
		else if (!CropFanDetail::coneAngles(m_set).allFinite())
			problem = "the detector edge rays cannot be formed";
		else if (const double d = CropFanDetail::sourcePatDistance(m_set); !(std::isfinite(d) && d > 0.0))
			problem = "the source-to-isocentre distance is not positive";
		if (problem.empty())
			return true;
		Log::log(Log::Error, "", "Field-of-view crop skipped: " + problem + ".");
		return false;
	}

	void CropFan::initTagger(const GeometryTagger& tagger, const ImageDescriptor&) const
	{
		const double distance = CropFanDetail::sourcePatDistance(m_set);
		const Eigen::Matrix4d centerToWorld = CropFanDetail::orbitFrame(m_set).centerToWorld;
		// The callbacks capture their values by copy, so they stay valid after this call and do
		// not repeat the geometry fit.
		tagger.addUniform("SrcPatDist", "float",
		                  [distance](ImageMath::UniformSink& program, const SharedImageSet&, const std::string& name, const std::vector<int>&) {
			                  program.setArgument(name, distance);
		                  });
		tagger.addUniform("MatrixWorldToGeometryCenter", "mat4",
		                  [centerToWorld](ImageMath::UniformSink& program, const SharedImageSet&, const std::string& name, const std::vector<int>&) {
			                  program.setArgument(name, Eigen::Matrix4d(centerToWorld.inverse()));
		                  });
	}

	void CropFan::tagAndAssignNames(ImageMath::internal::TaggingMap& tags, ImageMath::internal::CounterMap& counters, const std::string& prefix) const
	{
		// The base class goes first because m_tagger is dereferenced right after it.
		ProjectiveGeometryImageMathLeaf::tagAndAssignNames(tags, counters, prefix);
		initTagger(*m_tagger, m_volume.descriptor);
		// The counter keeps the shader variables of several crops in one expression apart.
		m_name = "CropFan" + std::to_string(counters[std::type_index(typeid(CropFan))]++);
	}

	std::string CropFan::evalString(bool tag) const
	{
		// The condition embeds m_name, so with tag false the names must already have been
		// assigned.
		if (tag)
			ImageMath::internal::tagAndAssignNamesHelper(*this, "");
		std::string condition = conditionText(m_mode, m_name);
		if (condition.empty())
			return "INVALID_CROP_FAN_MODE";
		// With no mode the radius flag replaces "1.0" altogether, because GLSL does not accept a
		// float operand to &&.
		if (!(m_radius == 0.0))
			condition = m_mode == CropFanModes::NONE ? m_name + "IsInsideRadius" : condition + " && " + m_name + "IsInsideRadius";
		return "float(" + condition + ")";
	}

	void CropFan::getUniformDefinitionList(std::string& text, std::vector<int>&, const std::string& prefix) const
	{
		// Passes the leaf's own full frame list in place of the caller's, as the two methods below
		// also do.
		ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(text, m_frames, prefix);
		const std::string p = prefix + m_name;
		// These names must match those in setArguments exactly.
		text += "uniform float " + p + "PhiMin;\n";
		text += "uniform float " + p + "PhiMax;\n";
		text += "uniform float " + p + "CropRadius;\n";
		text += "uniform mat4 " + p + "VolumeMatrixTextureToWorld;\n";
	}

	void CropFan::getVariableDefinitionList(std::string& out, std::vector<int>&, const std::string& prefix) const
	{
		ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(out, m_frames, prefix);
		const std::string& n = m_name;
		const std::string t = prefix + m_names;
		const std::string p = prefix + n;
		const auto coordGeom = text("coordGeom", 3);
		out += "vec3 coordGeom = ((" + t + "MatrixWorldToGeometryCenter" + "*" + p + "VolumeMatrixTextureToWorld" + ")" + "*vec4( tc, 1.0)).xyz;\n";
		// Emission order matters, as GLSL needs a declaration before its use: coordGeom feeds
		// Dist, and Dist feeds both Phi and the radius flag.
		out += "float " + n + "Dist = length(" + ImageMath::internal::makeView(coordGeom, {0, 1}).evalString(false) + ");\n";
		out += "float " + n + "Phi = " +
		       ImageMath::atan(ImageMath::internal::makeView(coordGeom, {2}), text(t + "SrcPatDist") - text(n + "Dist")).evalString(true) + ";\n";
		out += "bool " + n + "IsInsideRadius = !(" + (text(n + "Dist") > text(p + "CropRadius")).evalString(true) + ");\n";
		// Copies the prefixed uniforms to unprefixed locals, the names that conditionText refers
		// to.
		out += "float " + n + "PhiMinVar = " + p + "PhiMin;\n";
		out += "float " + n + "PhiMaxVar = " + p + "PhiMax;\n";
	}

	int CropFan::setArguments(ImageMath::UniformSink& program, std::vector<int>&, const std::string& prefix) const
	{
		ProjectiveGeometryImageMathLeaf::setArguments(program, m_frames, prefix);
		const std::string p = prefix + m_name;
		// Recomputed from the projections at every call, unlike the values captured in initTagger.
		const Eigen::Vector2d angles = CropFanDetail::coneAngles(m_set);
		program.setArgument(p + "PhiMin", angles.x());
		program.setArgument(p + "PhiMax", angles.y());
		program.setArgument(p + "CropRadius", cropRadiusMm());
		program.setArgument(p + "VolumeMatrixTextureToWorld", m_volume.textureToWorldMatrix());
		return 3;
	}
}
