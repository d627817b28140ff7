// Writes the seed corpus of every fuzz target with the project's own writers, and the data-file
// inputs that once found faults (written files with one number made to lie):
//   kestrion_fuzz_seeds <tests/fuzz>      -> corpus/<target>/, regressions/<target>/
// Each input is laid out as its target takes it (choice bytes first; see the targets).
#include "calibration/ConeBeamCalibration.h"
#include "calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "correction/GridBasedDistortionCorrection.h"
#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "frame/sdk/Tensor.h"
#include "data/ConeBeamUtils.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/Cryptography.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/imageio/NrrdFile.h"
#include "host/core/GlobalSettings.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/KestrionFileGroup.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/Operation.h"
#include "host/ml/OperationFactory.h"
#include "io/ProjectionKestrionFileLoader.h"
#include "ml/OperationRegistration.h"
#include "python/PythonSettings.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/SpectralXRaySimulation.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/fuzz/FuzzTarget.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::filesystem::path g_root;

	void store(const char* kind, const std::string& target, const std::string& name, const std::string& bytes)
	{
		const auto folder = g_root / kind / target;
		std::filesystem::create_directories(folder);
		std::ofstream(folder / name, std::ios::binary) << bytes;
	}

	void seed(const std::string& target, const std::string& name, const std::string& bytes) { store("corpus", target, name, bytes); }

	void regression(const std::string& target, const std::string& name, const std::string& bytes) { store("regressions", target, name, bytes); }

	/// The data file of one cone-beam set with its metadata text edited.
	std::string withMetadata(const std::string& file, size_t partStart, const std::function<std::string(std::string)>& edit)
	{
		std::int32_t c = 0, r = 0;
		std::memcpy(&c, file.data() + partStart, 4);
		std::memcpy(&r, file.data() + partStart + 4, 4);
		std::string text(size_t(r), '\0');
		uLongf length = uLongf(r);
		uncompress(reinterpret_cast<Bytef*>(text.data()), &length, reinterpret_cast<const Bytef*>(file.data() + partStart + 8), uLong(c));
		text = edit(text);
		uLongf packedLength = compressBound(uLong(text.size()));
		std::string packed(packedLength, '\0');
		compress(reinterpret_cast<Bytef*>(packed.data()), &packedLength, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
		packed.resize(packedLength);
		const std::int32_t lengths[2] = {std::int32_t(packed.size()), std::int32_t(text.size())};
		std::string out = file.substr(0, partStart) + std::string(reinterpret_cast<const char*>(lengths), 8) + packed + file.substr(partStart + 8 + size_t(c));
		// The single block's length follows the file header (20 bytes) and the block's type and version.
		const std::uint64_t blockLength = out.size() - 36;
		std::memcpy(out.data() + 28, &blockLength, 8);
		return out;
	}

	std::string replaced(std::string text, const std::string& pattern, const std::string& by)
	{
		return std::regex_replace(text, std::regex(pattern), by, std::regex_constants::format_first_only);
	}

	std::string fileText(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	std::unique_ptr<SharedImageSet> projectionSet(int frames)
	{
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < frames; ++i)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 3));
			for (int k = 0; k < 12; ++k)
				image->setValueAt(k, 0.5 * k + i);
			set->add(std::make_shared<SharedImage>(std::move(image)));
		}
		return set;
	}

	std::unique_ptr<SharedImageSet> legacySet()
	{
		auto set = projectionSet(3);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g = TestSets::circularGeometry();
		g.projectionMatrices.push_back(Eigen::Matrix4d::Identity() * 2.0);
		g.frameIsoMatrices.push_back(Eigen::Matrix4d::Identity());
		g.framePars.resize(3);
		const double pose[6] = {0.1, 0.2, 0.3, 1, 2, 3};
		g.framePars.setDetPars(1, pose, 6);
		g.framePars.setMotionTag(2, true);
		g.framePars.addIsoMatrix(1, Eigen::Matrix4d::Identity() * 0.5, false);
		return set;
	}

	std::unique_ptr<SharedImageSet> perFrameSet()
	{
		auto set = projectionSet(3);
		ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
		m.enableModernGeometry();
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(600.0);
		g->p_angleRange.setValue(200.0);
		m.addGenerator(std::move(g), true, true);
		return set;
	}

	std::string dataFile(const std::vector<const Data*>& data)
	{
		std::ostringstream out;
		std::string error;
		// A seed the writer refuses would be an empty file that seeds nothing.
		if (!KestrionFile::write(out, data, nullptr, &error))
		{
			std::fprintf(stderr, "kestrion_fuzz_seeds: a seed data file cannot be written: %s\n", error.c_str());
			std::exit(1);
		}
		return out.str();
	}

	std::string part(const SharedImageSet& set)
	{
		std::ostringstream out;
		ConeBeamDataLoader().save(&set, out, nullptr);
		return out.str();
	}

	void dataSeeds()
	{
		auto plain = std::make_unique<SharedImageSet>();
		plain->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UShort, 2, 2, 2, 2))));
		plain->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UShort, 2, 2, 2, 2))));
		plain->setTimestamp(1, 2.5);
		plain->setName("plain");
		auto legacy = legacySet();
		auto perFrame = perFrameSet();
		seed("dataFile", "plain", dataFile({plain.get()}));
		seed("dataFile", "legacy", dataFile({legacy.get()}));
		seed("dataFile", "perFrame", dataFile({perFrame.get()}));
		const std::string all = dataFile({plain.get(), legacy.get(), perFrame.get()});
		seed("dataFile", "all", all);
		// Cut short: the last block claims more bytes than the file holds, read from disk or a stream.
		seed("dataFile", "cut", all.substr(0, all.size() * 2 / 3));
		seed("coneBeamBlock", "legacy", std::string(1, '\3') + part(*legacy));

		// Frame sizes whose product overflows 64 bits.
		std::string overflow = dataFile({plain.get()});
		const std::int32_t dims[4] = {2, 2, 2, 2}, huge[4] = {1 << 21, 1 << 21, 1 << 21, 2};
		std::memcpy(overflow.data() + overflow.find(std::string(reinterpret_cast<const char*>(dims), 16)), huge, 16);
		regression("dataFile", "frameSizeOverflow", overflow);
		// Counts and lists the file does not back.
		const std::string file = dataFile({perFrame.get()});
		const size_t partStart = file.size() - part(*perFrame).size();
		regression("dataFile", "storedGeometryCount", withMetadata(file, partStart, [](std::string t) {
			return replaced(t, "(name=\"numStoredGeometries\" value=\")[0-9]+", "$012000000000");
		}));
		regression("dataFile", "generatorCount", withMetadata(file, partStart, [](std::string t) {
			return replaced(t, "(name=\"numGenerators\" value=\")[0-9]+", "$019");
		}));
		seed("coneBeamBlock", "perFrame", std::string(1, '\3') + part(*perFrame));

		Properties p("ConeBeamData");
		ConeBeamMetadata::get(*perFrame)->configuration(&p);
		seed("propertiesXml", "metadata", PropertiesIO::saveToString(p));
		Properties typed("typed");
		typed.setParam("text", std::string("a < b & \"c\""));
		typed.setParam("number", std::numeric_limits<double>::quiet_NaN());
		typed.setParam("vector", Eigen::Vector3d(1.0 / 3.0, -0.0, 1e-300));
		typed.setParam("matrix", Eigen::Matrix4d(Eigen::Matrix4d::Identity()));
		typed.addSubProperties("child")->setParam("flag", true);
		seed("propertiesXml", "typed", PropertiesIO::saveToString(typed));
	}

	void legacyFileSeeds()
	{
		const std::string folder = Fuzz::scratchFolder();
		ConeBeamGeometry g = TestSets::circularGeometry();
		g.frameIsoMatrices.assign(3, Eigen::Matrix4d::Identity());
		const char* names[] = {"openCv", "openGl", "iso"};
		for (int format = 0; format < 3; ++format)
		{
			const std::string file = std::string(names[format]) + ".txt";
			g.saveMatrices(folder, 3, 64, 48, file, ConeBeamGeometry::MatrixSerializationFormat(format));
			seed("matrixFiles", names[format], std::string{char(format), char(64), char(48)} + fileText(std::filesystem::path(folder) / file));
		}
		const auto legacy = legacySet();
		ConeBeamMetadata::get(*legacy)->geometry().framePars.save(folder);
		std::string joined{char(3), char(7)};
		const char* files[] = {"MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"};
		for (int k = 0; k < 3; ++k)
			joined += (k ? std::string(Fuzz::Input::kSeparator) : std::string()) + fileText(std::filesystem::path(folder) / files[k]);
		seed("frameCorrectionFiles", "three", joined);
	}

	void byteSeeds()
	{
		Tensor<1> tensor(5);
		{
			Tensor<1>::Access access(tensor);
			for (int k = 0; k < 5; ++k)
				access.data()[k] = k / 3.0;
		}
		std::ostringstream out;
		tensor.serialize(out);
		seed("tensorBytes", "five", out.str());

		Cryptography::MonoCypher::Key key{};
		for (size_t k = 0; k < key.size(); ++k)
			key[k] = std::uint8_t(7 * k + 1);
		const std::string plain = "void main() { gl_FragColor = vec4(1.0); }";
		const auto block = Cryptography::MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), key);
		const std::string bytes(reinterpret_cast<const char*>(block->data()), block->size());
		const std::string keyBytes(reinterpret_cast<const char*>(key.data()), key.size());
		seed("resourceRepository", "whole", keyBytes + char(0) + bytes);
		seed("resourceRepository", "pieces", keyBytes + char(2) + bytes.substr(0, 20) + std::string(Fuzz::Input::kSeparator) + bytes.substr(20, 17) +
				std::string(Fuzz::Input::kSeparator) + bytes.substr(37));
	}

	void dicomSeeds()
	{
		const std::string folder = Fuzz::scratchFolder();
		struct Object
		{
			const char* name;
			const char* uid;
			bool geometry;
		};
		for (const Object& o : {Object{"xa", UID_XRayAngiographicImageStorage, false}, Object{"rawData", UID_RawDataStorage, true}})
		{
			DcmFileFormat file;
			DcmDataset& data = *file.getDataset();
			data.putAndInsertString(DCM_SOPClassUID, o.uid);
			data.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
			data.putAndInsertString(DCM_Modality, "XA");
			if (o.geometry)
			{
				const Uint8 bytes[4] = {1, 2, 3, 4};
				data.putAndInsertUint8Array(DcmTag(DcmTagKey(0x7037, 0x100A), EVR_OB), bytes, 4);
			}
			const std::string path = folder + "/" + o.name + ".dcm";
			file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
			seed("dicomContainer", o.name, fileText(path));
		}
	}
}

namespace
{
	/// NRRD files of the host's own writer: a float volume placed in the world, a 16-bit stack
	/// with an intensity mapping, and a two-channel 8-bit image.
	void nrrdSeeds()
	{
		const std::string folder = (std::filesystem::temp_directory_path() / "kestrion-nrrd-seeds").string();
		std::filesystem::create_directories(folder);
		const auto save = [&](const std::string& name, const SharedImageSet& set) {
			const std::string path = folder + "/" + name + ".nrrd";
			NrrdFile::save(path, set);
			seed("nrrdFile", name, fileText(path));
		};
		{
			SharedImageSet set;
			auto image = std::make_unique<TypedImage<float>>(4, 3, 2);
			for (int k = 0; k < 24; ++k)
				(*image)[k] = 0.5f * float(k) - 3.0f;
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d(0.5, 1.0, 2.0);
			image->setDescriptorKeepingLayout(d);
			set.add(std::move(image));
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.topRightCorner<3, 1>() = Eigen::Vector3d(10, -5, 2);
			set.setMatrixToWorld(pose);
			set.setName("volume");
			save("floatVolume", set);
		}
		{
			SharedImageSet set;
			for (int f = 0; f < 3; ++f)
			{
				auto image = std::make_unique<TypedImage<std::uint16_t>>(5, 2);
				for (int k = 0; k < 10; ++k)
					(*image)[k] = std::uint16_t(1000 * f + k);
				ImageDescriptor d = image->descriptor();
				d.shift = 1024;
				d.scale = 0.5;
				image->setDescriptorKeepingLayout(d);
				set.add(std::move(image));
			}
			save("ushortStack", set);
		}
		{
			SharedImageSet set;
			set.add(std::make_unique<TypedImage<std::uint8_t>>(3, 3, 1, 2));
			save("twoChannels", set);
		}
		std::filesystem::remove_all(folder);
	}
}

namespace
{
	std::string joinedParts(const std::vector<std::string>& parts)
	{
		std::string out;
		for (size_t k = 0; k < parts.size(); ++k)
			out += (k ? std::string(Fuzz::Input::kSeparator) : std::string()) + parts[k];
		return out;
	}

	/// A tetrahedron as ASCII and as binary STL (the host reads STL and writes none).
	void stlSeeds()
	{
		const float corners[4][3] = {{0, 0, 0}, {10.5f, 0, 0}, {0, 20.25f, 0}, {0, 0, -3.125f}};
		const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
		std::ostringstream ascii;
		ascii << "solid tetra\n";
		std::string binary(80, ' ');
		const std::uint32_t count = 4;
		binary.append(reinterpret_cast<const char*>(&count), 4);
		for (const auto& face : faces)
		{
			ascii << " facet normal 0 0 0\n  outer loop\n";
			float record[12] = {};
			for (int k = 0; k < 3; ++k)
			{
				ascii << "   vertex " << corners[face[k]][0] << ' ' << corners[face[k]][1] << ' ' << corners[face[k]][2] << '\n';
				for (int c = 0; c < 3; ++c)
					record[3 + 3 * k + c] = corners[face[k]][c];
			}
			ascii << "  endloop\n endfacet\n";
			binary.append(reinterpret_cast<const char*>(record), sizeof(record));
			binary.append(2, '\0');
		}
		ascii << "endsolid tetra\n";
		seed("stlMesh", "ascii", ascii.str());
		seed("stlMesh", "binary", binary);
	}

	/// The phantom and points files and the result files as the calibration writes them.
	void calibrationSeeds()
	{
		const std::string folder = Fuzz::scratchFolder();
		ConeBeamCalibration calibration(nullptr);
		ConeBeamCalibration::Phantom helix;
		helix.spheres = 6;
		helix.doubleHelix = true;
		calibration.setPhantom(helix);
		calibration.savePhantom(folder + "/phantom.txt");
		seed("calibrationFiles", "phantom", std::string(1, '\0') + fileText(folder + "/phantom.txt"));
		calibration.framePoints.resize(3);
		for (int i = 0; i < 3; ++i)
			for (int k = 0; k < 4; ++k)
				calibration.framePoints[size_t(i)].push_back({10.25 + 7 * k + i, 40.5 - 3 * k, 2.5 + 0.125 * k, k});
		calibration.saveImagePoints(folder + "/points.txt");
		seed("calibrationFiles", "points", std::string(1, '\1') + fileText(folder + "/points.txt"));
		seed("calibrationFiles", "lookUpTable", std::string(1, '\2') + "-1000 -1000\n0 0\n1000 1000\n3000 2500.5\n");

		calibration.K << 1200, 0, 32, 0, 1200, 24, 0, 0, 1;
		for (int i = 0; i < 3; ++i)
		{
			calibration.rotations.push_back(Eigen::AngleAxisd(0.3 * i, Eigen::Vector3d::UnitY()).toRotationMatrix());
			calibration.translations.push_back(Eigen::Vector3d(1, -2, 700));
		}
		calibration.calibratedPoints = calibration.phantomPoints;
		calibration.saveCalibration(folder + "/result");
		seed("matrixFiles", "calibrationResult", std::string{char(ConeBeamGeometry::OpenCV3x4), char(64), char(48)} + fileText(folder + "/result/P.txt"));
		seed("propertiesXml", "deviceParameters", fileText(folder + "/result/deviceParameters.xml"));
	}

	/// A settings file of the Python record, old settings of its group, and both.
	void settingsSeeds()
	{
		const std::string folder = Fuzz::scratchFolder();
		::setenv("KESTRION_SETTINGS_DIR", folder.c_str(), 1);
		{
			PythonSettings record;
			record.consoleType.setValue(PythonSettings::IPython);
			record.startupScript.setValue("/home/user/start <1>.py");
			record.setEnvironmentsList({"/usr/bin/python3", "/opt/py, with comma/bin/python"});
			record.startupScriptTimeLimit.setValue(30);
		}
		const std::string settings = fileText(GlobalSettings::settingsFile());
		const std::string legacy = "[General]\nconsoleType=1\n\n[Python]\nconsoleType=2\nstartupScript=/home/user/old.py\ndontModifySysPath=true\nstartupScriptTimeLimit=12\n";
		seed("settingsFile", "settings", std::string(1, '\1') + settings);
		seed("settingsFile", "legacy", std::string(1, '\2') + legacy);
		seed("settingsFile", "both", std::string(1, '\3') + joinedParts({settings, legacy}));
		::unsetenv("KESTRION_SETTINGS_DIR");
	}

	/// The default configuration of every operation and of each algorithm the target feeds.
	void configSeeds()
	{
		ML::Factory& factory = ML::getCppOperationFactory();
		if (factory.names().empty())
			registerMachineLearningOperations(factory);
		const std::vector<std::string> names = factory.names();
		for (size_t k = 0; k < names.size(); ++k)
			if (const auto operation = factory.create(names[k]))
				seed("configBlocks", "operation-" + names[k], std::string(1, char(k)) + PropertiesIO::saveToString(operation->configuration()));
		auto projections = projectionSet(2);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*projections)->geometry();
		g.useMatrices = false;
		g.sourceDetDistance = 1200.0;
		g.sourcePatDistance = 700.0;
		g.detSizeX = g.detSizeY = 300.0;
		auto volume = std::make_unique<SharedImageSet>();
		volume->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 8))));
		volume->setModality(Data::Modality::CT);
		const auto add = [&](size_t index, const char* name, const Algorithm& algorithm) {
			Properties p;
			algorithm.configuration(&p);
			seed("configBlocks", name, std::string(1, char(names.size() + index)) + PropertiesIO::saveToString(p));
		};
		add(0, "calibration", ConeBeamCalibration(projections.get()));
		add(1, "calibrationSimulation", ConeBeamCalibrationSimulationAlgorithm());
		add(2, "spectralSimulation", SpectralXRaySimulation(volume.get(), {}));
		add(3, "gridCorrection", GridBasedDistortionCorrection(*projections));
		if (Fuzz::glContext())
			add(4, "registration", XRay2D3DRegistrationAlgorithm(*projections, *volume));
	}

	/// A raw folder with a flat field beside it, and one whose parameter file names a data file
	/// whose group holds two projections, an offset map, a gain map, a mask and matrices.
	void acquisitionSeeds()
	{
		const std::string parameters = "<propertyfile version=\"1.1\">\n  <property name=\"parameters\">\n    <param name=\"folder\" value=\".\"/>\n"
									   "    <property name=\"Geometry\">\n      <param name=\"resProjX\" value=\"8\"/>\n      <param name=\"resProjY\" value=\"6\"/>\n"
									   "      <param name=\"sourceDetDistance\" value=\"500\"/>\n    </property>\n  </property>\n</propertyfile>\n";
		std::string flat;
		for (int k = 0; k < 8 * 6; ++k)
		{
			const std::uint16_t value = std::uint16_t(k == 13 ? 0 : 4000 + 10 * k);
			flat.append(reinterpret_cast<const char*>(&value), 2);
		}
		seed("rawFolder", "flatField", joinedParts({parameters, "", "", "", "", flat}));

		std::vector<std::unique_ptr<SharedImageSet>> sets;
		KestrionFileGroup group(ProjectionKestrionFileLoader::s_groupId);
		const auto add = [&](int usage, std::unique_ptr<MemImage> image) {
			auto set = std::make_unique<SharedImageSet>();
			set->add(std::move(image));
			group.add(*set, usage);
			sets.push_back(std::move(set));
			return sets.back().get();
		};
		auto frame = [](std::uint16_t value) {
			auto image = std::make_unique<TypedImage<std::uint16_t>>(8, 6);
			std::fill_n(image->data(), 48, value);
			return image;
		};
		SharedImageSet* projections = add(1, frame(1000));
		projections->add(frame(1200));
		auto map = [](float value) {
			auto image = std::make_unique<TypedImage<float>>(8, 6);
			std::fill_n(image->data(), 48, value);
			return image;
		};
		add(2, map(100.0f));
		add(3, map(3000.0f));
		auto mask = std::make_unique<TypedImage<std::uint8_t>>(8, 6);
		std::fill_n(mask->data(), 48, std::uint8_t(0));
		mask->data()[7] = 1;
		add(4, std::move(mask));
		Properties* data = group.properties().addSubProperties("Matrices")->addSubProperties("Data");
		for (int i = 0; i < 2; ++i)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = i;
			data->subProperties("ModelView", true)->setParam(std::to_string(i), m);
			data->subProperties("Projection", true)->setParam(std::to_string(i), m);
		}
		group.stamp();
		std::vector<const Data*> list;
		for (const auto& set : sets)
			list.push_back(set.get());
		const std::string named = "<propertyfile version=\"1.1\">\n  <property name=\"parameters\">\n    <param name=\"kestrion_filename\" value=\"scan.kdat\"/>\n"
								  "  </property>\n</propertyfile>\n";
		seed("rawFolder", "dataFileGroup", joinedParts({named, "", "", "", "", "", dataFile(list)}));
	}
}

int main(int argc, char** argv)
{
	if (argc != 2)
	{
		std::fprintf(stderr, "usage: kestrion_fuzz_seeds CORPUS_FOLDER\n");
		return 2;
	}
	g_root = argv[1];
	// A seed the writers refuse says why in their log.
	Log::addStderrSink();
	registerConeBeamDataModel();
	// Blocks name their generators by kind; without the creators every generator is dropped on loading.
	registerGeometryGeneratorCreators();
	stlSeeds();
	calibrationSeeds();
	settingsSeeds();
	configSeeds();
	acquisitionSeeds();
	dataSeeds();
	legacyFileSeeds();
	byteSeeds();
	dicomSeeds();
	nrrdSeeds();
	return 0;
}
