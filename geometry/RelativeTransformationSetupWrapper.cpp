/*
 * Applies a rigid matrix to one frame's world-to-detector matrix and source position, and keeps
 * two editable descriptions of that matrix in step. Change signals drive the conversions: while
 * the iso-centre flag is set, an edit of offset, rotation or centre rebuilds the matrix; while it
 * is clear, an edit of matrix or centre recomputes offset and rotation. The two conversions test
 * the flag in opposite senses, so a value written by one cannot start the other and loop. Loading
 * and saving follow the same flag, but only for reference World.
 */
#include "geometry/RelativeTransformationSetupWrapper.h"

#include "host/lib/Pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr auto kEnumParamType = static_cast<PropertiesDetail::ParamType>(8);

		/// A rotation centre this close to the origin is treated as the origin.
		bool isNonZeroCentre(const Eigen::Vector3d& c) { return (c.array().abs() > 1e-12).any(); }
	}

	// --- RelativeTransformationConfig

	RelativeTransformationConfig::RelativeTransformationConfig()
	{
		// The order of the names follows the enum values, World 0 and Detector 1.
		p_reference.setAttribute("values", "World, Detector");
		p_reference.setType(kEnumParamType);
	}

	void RelativeTransformationConfig::configure(const Properties* p)
	{
		p_keepSourceFixedRelativeToDetector.configure(p);
		p_reference.configure(p);
	}

	void RelativeTransformationConfig::configuration(Properties* p) const
	{
		p_keepSourceFixedRelativeToDetector.configuration(p);
		p_reference.configuration(p);
	}

	void RelativeTransformationConfig::apply(const Eigen::Matrix4d& T, Eigen::Matrix4d& W, Eigen::Vector3d& s) const
	{
		// W is overwritten next, while the source update still needs the old matrix, which must
		// then be invertible. For reference Detector, W_new * old^-1 reduces to T, so a T that
		// shifts by (0, 0, 5) takes a source at (0, 0, 100) to (0, 0, 105).
		const Eigen::Matrix4d old = W;
		W = p_reference.value() == World ? Eigen::Matrix4d(old * T) : Eigen::Matrix4d(T * old);
		if (p_keepSourceFixedRelativeToDetector.value())
			return;
		const Eigen::Vector4d q = W * old.inverse() * s.homogeneous();
		s = q.head<3>() / q.w();
	}

	// --- RelativeTransformationSetupWrapperBase

	namespace detail
	{
		RelativeTransformationSetupWrapperBase::RelativeTransformationSetupWrapperBase()
		{
			// Matches the flag's default of false; updateVisibility runs only once the flag
			// changes.
			p_isoCenterOffset.setAttribute("hidden", "true");
			p_isoRotation.setAttribute("hidden", "true");
			p_isoRotationCenter.setAttribute("hidden", "true");
		}

		RelativeTransformationSetupWrapperBase::~RelativeTransformationSetupWrapperBase() = default;

		bool RelativeTransformationSetupWrapperBase::isoParametersSaved() const { return p_reference.value() == World && p_useIsoCenterParameters.value(); }

		void RelativeTransformationSetupWrapperBase::configure(const Properties* p)
		{
			// The reference has to be known first, because it decides which of the parameters
			// below are read.
			RelativeTransformationConfig::configure(p);
			if (p_reference.value() == World)
			{
				// Read before the values it governs, so that the slots already convert in the
				// right direction as each value arrives.
				p_useIsoCenterParameters.configure(p);
				if (p_useIsoCenterParameters.value())
				{
					p_isoCenterOffset.configure(p);
					p_isoRotation.configure(p);
					p_isoRotationCenter.configure(p);
					return;
				}
			}
			p_transformation.configure(p);
		}

		void RelativeTransformationSetupWrapperBase::configuration(Properties* p) const
		{
			RelativeTransformationConfig::configuration(p);
			if (p_reference.value() == World)
			{
				p_useIsoCenterParameters.configuration(p);
				if (isoParametersSaved())
				{
					p_isoCenterOffset.configuration(p);
					p_isoRotation.configuration(p);
					p_isoRotationCenter.configuration(p);
					return;
				}
			}
			p_transformation.configuration(p);
		}
	}

	// --- RelativeTransformationSetupWrapper

	RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper() { connectSignals(); }

	RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper(const RelativeTransformationSetupWrapper& other)
		: RelativeTransformationSetupWrapperBase(other)
	{
		// The slots capture this, so each new object connects its own.
		connectSignals();
	}

	// The named argument is an lvalue here, so the parameters are copied and the source object
	// keeps its values.
	RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper(RelativeTransformationSetupWrapper&& other)
		: RelativeTransformationSetupWrapperBase(other)
	{
		connectSignals();
	}

	RelativeTransformationSetupWrapper& RelativeTransformationSetupWrapper::operator=(RelativeTransformationSetupWrapper&& other)
	{
		return *this = static_cast<const RelativeTransformationSetupWrapper&>(other);
	}

	void RelativeTransformationSetupWrapper::connectSignals()
	{
		// Connections without receiver: they live as long as the parameters, that is, the wrapper.
		p_useIsoCenterParameters.signalValueChanged.connect([this] { updateVisibility(); });
		p_isoCenterOffset.signalValueChanged.connect([this] { isoToMatrix(); });
		p_isoRotation.signalValueChanged.connect([this] { isoToMatrix(); });
		p_isoRotationCenter.signalValueChanged.connect([this] { isoToMatrix(); });
		// The centre takes part in both directions. While the matrix is the master, a new centre
		// leaves the matrix alone and changes only the offset needed to express it.
		p_isoRotationCenter.signalValueChanged.connect([this] { matrixToIso(); });
		p_transformation.signalValueChanged.connect([this] { matrixToIso(); });
	}

	void RelativeTransformationSetupWrapper::updateVisibility()
	{
		const bool iso = p_useIsoCenterParameters.value();
		const char* isoHidden = iso ? "false" : "true";
		p_isoCenterOffset.setAttribute("hidden", isoHidden);
		p_isoRotation.setAttribute("hidden", isoHidden);
		p_isoRotationCenter.setAttribute("hidden", isoHidden);
		p_transformation.setAttribute("hidden", iso ? "true" : "false");
	}

	void RelativeTransformationSetupWrapper::isoToMatrix()
	{
		if (!p_useIsoCenterParameters.value())
			return;
		const Eigen::Matrix4d m = Pose::eulerToMat(p_isoCenterOffset.value(), p_isoRotation.value());
		const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
		// Shift by the offset first, then rotate about the rotation centre.
		Eigen::Matrix4d t = m;
		// With offset o, rotation r and centre c the translation becomes r * o + c - r * c. For o
		// = 0, a quarter turn about z and c = (1, 0, 0), r * c is (0, 1, 0) and the translation
		// (1, -1, 0), which maps c onto itself.
		t.block<3, 1>(0, 3) = r * m.block<3, 1>(0, 3);
		const Eigen::Vector3d& c = p_isoRotationCenter.value();
		if (isNonZeroCentre(c))
			t.block<3, 1>(0, 3) += c - r * c;
		p_transformation.setValue(t);
	}

	void RelativeTransformationSetupWrapper::matrixToIso()
	{
		if (p_useIsoCenterParameters.value())
			return;
		const Eigen::Matrix4d& a = p_transformation.value();
		const Eigen::Matrix3d l = a.block<3, 3>(0, 0);
		Eigen::Vector3d translation = a.block<3, 1>(0, 3);
		const Eigen::Vector3d& c = p_isoRotationCenter.value();
		// Takes the centre term out again, leaving r * o; the inverse rotation below then recovers
		// o.
		if (isNonZeroCentre(c))
			translation += l * c - c;
		Eigen::Affine3d affine = Eigen::Affine3d::Identity();
		affine.linear() = l;
		Eigen::Matrix3d rotation, scaling;
		// Splits the linear part into a rotation and a scaling. The scaling is dropped, since
		// offset and angles cannot express it, while the matrix itself keeps it.
		affine.computeRotationScaling(&rotation, &scaling);
		p_isoCenterOffset.setValue(Eigen::Vector3d(rotation.inverse() * translation));
		p_isoRotation.setValue(Pose::matToEuler(rotation));
	}
}
