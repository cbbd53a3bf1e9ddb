#ifndef HSPEX_TYPES_H
#define HSPEX_TYPES_H
/* The plain data types of the libhspex C interface. Their layout is part of the interface: fields stand in
 * this order with these widths, naturally aligned. Texts are char[256]: UTF-8, at most 255 bytes and a zero
 * byte. Times are milliseconds since 1970-01-01 00:00:00 UTC. Flags are int32: 0 false, anything else true. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every function of the interface. */
typedef enum hspex_status_t {
    status_ok = 1,
    status_error = -1,
    status_deferred = -10,
    status_overwritten = -11,
    status_timeout = -12,
    status_no_measurement = -20,
    status_not_available = -30,
    status_not_processed = -41,
    status_not_stored = -42,
    status_no_view = -43
} hspex_status_t;

/* A level admits the messages of its own and of every lower value. */
typedef enum hspex_loglevel_t {
    loglevel_fatal = 0,
    loglevel_error = 1,
    loglevel_warning = 2,
    loglevel_info = 3,
    loglevel_debug = 4
} hspex_loglevel_t;

/* Element type of an image buffer; 0 in a buffer that no getter has filled. */
typedef enum hspex_imbuffer_format_t {
    imbuffer_format_uint8 = 1,
    imbuffer_format_uint16 = 2,
    imbuffer_format_uint32 = 3,
    imbuffer_format_float = 4
} hspex_imbuffer_format_t;

/* Kind of a measurement's data item and the getter that reads it. */
typedef enum hspex_data_type_t {
    data_type_unsupported = 0,
    data_type_image = 1,
    data_type_gps = 2,
    data_type_string = 3,
    data_type_sensor_info = 4
} hspex_data_type_t;

/* Which list of a session file a call addresses. */
typedef enum hspex_session_item_type_t {
    session_item_frames = 0,         /* measurements, with an entry for every dropped frame */
    session_item_frames_no_gaps = 1, /* measurements only */
    session_item_references = 2
} hspex_session_item_type_t;

typedef enum hspex_reference_type_t {
    reference_dark = 0,
    reference_white = 1,
    reference_white_dark = 2,
    reference_spectral_radiance = 3,
    reference_distance = 4
} hspex_reference_type_t;

typedef enum hspex_processing_mode_t {
    Cube_Raw = 0,
    Cube_DarkSubtract = 1,
    Cube_Reflectance = 2,
    Cube_SpectralRadiance = 3,
    Cube_FlatFielding = 4,
    Preview = 5
} hspex_processing_mode_t;

typedef enum hspex_operation_mode_t {
    operation_mode_software = 1,
    operation_mode_internal = 2,
    operation_mode_external = 3,
    operation_mode_changing = 4
} hspex_operation_mode_t;

typedef enum hspex_hardware_state_t {
    hardware_state_offline = 0,
    hardware_state_partially_online = 1,
    hardware_state_online = 2
} hspex_hardware_state_t;

typedef enum hspex_tiff_format_t { Single = 0, MultiChannel = 1, MultiPage = 2 } hspex_tiff_format_t;

/* X11 defines None as a macro: after <X11/Xlib.h> the enumerator keeps its name here, and None is X11's again
 * below (0L, the enumerator's value). */
#pragma push_macro("None")
#undef None
typedef enum hspex_tiff_compression_format_t { None = 0, LZW = 1 } hspex_tiff_compression_format_t;
#pragma pop_macro("None")

#ifdef __cplusplus
/* C++ sees hspex_export_tiff_settings_t.compression_format as this wrapper of the enumeration, of its size and
 * passed as it is: C++ turns no integer into an enumeration, and after <X11/Xlib.h> None is X11's 0L, so that
 * {None, MultiPage} would not compile. It takes an enumerator or an integer (as C does) and reads as the
 * enumeration. */
struct hspex_tiff_compression_t {
    hspex_tiff_compression_format_t value;

    hspex_tiff_compression_t() = default;
    constexpr hspex_tiff_compression_t(hspex_tiff_compression_format_t format) : value(format) {}
    constexpr hspex_tiff_compression_t(long format) : value(static_cast<hspex_tiff_compression_format_t>(format)) {}
    constexpr operator hspex_tiff_compression_format_t() const { return value; }
};
#endif

typedef enum hspex_pan_sharpening_interpolation_type_t {
    pan_interpolation_nearest = 0,
    pan_interpolation_linear = 1,
    pan_interpolation_cubic = 2,
    pan_interpolation_lanczos = 3
} hspex_pan_sharpening_interpolation_type_t;

typedef enum hspex_pan_sharpening_algorithm_t {
    Noop = 0,
    VexlarMacroPixel = 1,
    VexlarPanRatio = 2,
    Alphablend = 3
} hspex_pan_sharpening_algorithm_t;

typedef enum hspex_view_category_t { view_category_image = 0, view_category_data = 1 } hspex_view_category_t;

typedef enum hspex_component_type_t { component_type_camera = 0, component_type_other = 1 } hspex_component_type_t;

/* Events an event callback receives: 0x100 selects dropped frames, else 0x200 processing events, else all. */
typedef enum hspex_event_type_t { event_dropped_frame = 0x100, event_processing = 0x200 } hspex_event_type_t;

/* Bits of hspex_mesu_metadata_t.measurement_flags: set when the measurement holds the item of that name. */
typedef enum hspex_mesu_flags_t {
    Flag_DataIsOverilluminated = 0x1,
    Flag_DataUsesPoorReference = 0x2,
    Flag_PoorWhiteBalancingData = 0x4,
    Flag_IntegrationTimeMismatchDark = 0x8,
    Flag_TemperatureMismatchDark = 0x10,
    Flag_IntegrationTimeMismatchWhite = 0x20,
    Flag_TemperatureMismatchWhite = 0x40,
    Flag_IntegrationTimeMismatchWhiteDark = 0x80,
    Flag_TemperatureMismatchWhiteDark = 0x100
} hspex_mesu_flags_t;

/* One bit per operating-mode capability. */
typedef enum hspex_capabilities_t {
    ACQUISITION_CAPTURE = 0x1,
    ACQUISITION_TIMELAPSE = 0x2,
    ACQUISITION_CONTINUOUS = 0x4,
    ACQUISITION_SNAPSHOT = 0x8,
    ACQUISITION_SETINTEGRATIONTIME = 0x10,
    ACQUISITION_SETGAIN = 0x20,
    ACQUISITION_AVERAGING = 0x40,
    PROCESSING_SENSOR_RAW = 0x80,
    PROCESSING_CUBE_RAW = 0x100,
    PROCESSING_CUBE_REF = 0x200,
    PROCESSING_CUBE_DARKSUBTRACT = 0x400,
    PROCESSING_CUBE_FLATFIELDING = 0x800,
    PROCESSING_CUBE_SPECTRALRADIANCE = 0x1000,
    PROCESSING_SAVE_FILE = 0x2000,
    PROCESSING_CLEAR_RAW = 0x4000,
    PROCESSING_CALC_LIVE = 0x8000,
    PROCESSING_AUTOEXPOSURE = 0x10000,
    PROCESSING_ORIENTATION = 0x20000,
    PROCESSING_SET_WHITE = 0x40000,
    PROCESSING_SET_DARK = 0x80000,
    PROCESSING_SET_SPRADCALIB = 0x100000,
    PROCESSING_SET_DISTANCECALIB = 0x200000,
    PROCESSING_SET_DISTANCE_VALUE = 0x400000,
    PROCESSING_USE_DARK_SPRADCALIB = 0x800000,
    PROCESSING_USE_WHITE_SPRADCALIB = 0x1000000,
    PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE = 0x2000000
} hspex_capabilities_t;

/* A view of a typed rows x columns x channels array in host memory, channels of a pixel adjacent. */
typedef struct hspex_imbuffer_t {
    const uint8_t* data;
    uint32_t bytes;  /* bytes per element */
    uint32_t length; /* bytes of the array (pixels for a session-file thumbnail: its bytes are 3 x length) */
    uint32_t width;
    uint32_t height;
    uint16_t channels;
    hspex_imbuffer_format_t format;
    const uint32_t* wavelength; /* one per channel for a cube or point spectrum, else null */
} hspex_imbuffer_t;

typedef struct hspex_session_info_t {
    char name[256];
    uint32_t session_no;
    uint32_t sequence_no;
} hspex_session_info_t;

typedef struct hspex_mesu_metadata_t {
    char name[256];
    char path[256];
    char comment[256];
    int64_t capture_time;
    int64_t factory_calibration;
    char product_name[256];
    char serial_number[256];
    char assembly[256];
    double integration_time; /* milliseconds */
    int32_t averages;
    double distance; /* -1.0 without a distance item */
    hspex_session_info_t session_info;
    hspex_processing_mode_t processing_mode;
    hspex_processing_mode_t capture_mode;
    int32_t measurement_flags; /* bits of hspex_mesu_flags_t */
    uint64_t frame_id;
} hspex_mesu_metadata_t;

/* Settings of the cube exporter; saving a single measurement reads the first two. Session files are named
 * <session name>_<video number, at least 3 digits>.vx3s; the next file of a run (new references or camera
 * settings, or the span of sequence numbers reached) gets "+01", "+02", ... before the extension. Measurement
 * files are <name>.vx3, with the calibration and the references in the folder Calibration beside them. */
typedef struct hspex_export_cube_settings_t {
    int32_t allow_fragmentation; /* session files: one per measurement, <name>.vx3s, finished after its frame;
                                    measurement files: image data may go to side files */
    int32_t allow_overwrite;     /* an existing file is replaced; else the export is refused (skipped, -42,
                                    when permissive) */
    int32_t allow_drop;          /* a full write queue refuses the frame (-42) instead of waiting for room */
    int32_t allow_session_file;  /* frames into session files; else one measurement file each */
    int32_t write_info_file;     /* <session file stem>.info beside each session file: "OperationMode: <name>",
                                    "FPS: <rate>" (as the header holds them), then per frame "Frame #<sequence
                                    number, at least 4 digits>:  Name=<name>" or "Frame #<...>:  dropped"; of
                                    frames read from a session file, the one that starts the file is named
                                    <source file stem>_<name>, the others <name> (their number there) */
    hspex_operation_mode_t operation_mode; /* checked (1..4), not written: a session file's header holds the
                                              operating mode of the frame that starts the file */
    double fps;                            /* checked (finite), not written: the header holds the frame rate of
                                              the frame that starts the file, none when it has none */
    int32_t soft_limit;                    /* frames the writer holds, waiting for a missing sequence number, before it
                                              writes on and records the gap as dropped */
    int32_t hard_limit;                    /* frames the write queue holds at most */
    int32_t max_queue_time;                /* milliseconds the writer waits for a missing sequence number */
    int32_t full_export;                   /* also store the processed cube and the other items an export leaves out;
                                              without it: raw data, references, camera information, GPS fixes, spectra and
                                              the images and texts marked persistent */
} hspex_export_cube_settings_t;

/* Arguments of hspex_measurement_save: the cube exporter's settings, of which saving reads the first two. */
typedef hspex_export_cube_settings_t hspex_save_args_t;

typedef struct hspex_gps_t {
    double longitude;
    double latitude;
    double altitude;
    int64_t time;
} hspex_gps_t;

typedef struct hspex_sensor_info_t {
    int32_t averages;
    double temperature;
    double gain;
    int64_t timestamp;
    int32_t width;
    int32_t height;
    int64_t raw_frame_id;
    char pixel_format[256];
    int32_t binning;
} hspex_sensor_info_t;

typedef struct hspex_calibration_info_t {
    char product_name[256];
    char serial_number[256];
    int64_t factory_calibration;
    char annotation_name[256];
    char unique_id[256];
    char calibration_path[256];
} hspex_calibration_info_t;

typedef struct hspex_proc_args_t {
    hspex_processing_mode_t processing_mode;
    int32_t allow_recalib;
} hspex_proc_args_t;

/* Settings every exporter has. channel_selection, pan_scale and spectra_multiplier act only on pan-sharpened
 * exports, of a measurement with a pan image; without one the whole cube is written as it is (and a
 * pan_algorithm other than Noop with a pan_scale above 0.0001 refuses the export with "Pan-sharpening
 * failed.", which a permissive exporter only logs). */
typedef struct hspex_export_general_settings_t {
    char export_dir[256];        /* the folder the files go into, made with its parents */
    char channel_selection[256]; /* bands by wavelength in nm, each value taking the nearest band: "all",
                                    "500-700", "450,550;600" */
    int32_t spectra_multiplier;  /* factor of the sharpened bands' values */
    double pan_scale;            /* size of the sharpened cube as a share of the pan image's, 0..1 (clamped) */
    hspex_pan_sharpening_interpolation_type_t pan_interpolation_type; /* how the bands are resized */
    hspex_pan_sharpening_algorithm_t pan_algorithm;                   /* Noop: resized only */
    int32_t pre_pan_sharpen_cube; /* view exports: the plug-in sees the sharpened cube */
    double blend_opacity;         /* of Alphablend */
    int32_t add_pan;              /* the pan image as a band "PAN" before the others (views: a file _pan) */
    int32_t add_fullres_pan;      /* the pan image at its own size besides: <base>_full_pan (TIFF MultiPage:
                                     the first page) */
    int32_t permissive;           /* a missing pan image is logged instead of refusing the export; a cube
                                     exporter without allow_overwrite skips an existing file (-42) instead of
                                     refusing it. The TIFF, ENVI and view exporters replace existing files,
                                     permissive or not. */
} hspex_export_general_settings_t;

/* MultiPage: one file <base>.tiff with a page per band (GDAL shows a sub-dataset per page); the XMP, EXIF and GPS
 * metadata are on the last page, or on the full-resolution pan page, which then comes first. MultiChannel: one
 * page with every band as a sample of the pixel (from three bands on photometric RGB with extra samples, so that
 * GDAL labels bands 1-3 red, green and blue). Single: a file <base>_<band>.tiff per band (<base>_500nm.tiff).
 * The band wavelengths are in the XMP packet, and for a reflectance cube Vexlar:ReferenceValue100 10000 whatever
 * the sample type (a float cube holds the fraction 0..1 all the same). LZW compresses 8-bit samples only: wider samples
 * are written uncompressed, still with status 1. */
typedef struct hspex_export_tiff_settings_t {
#ifdef __cplusplus
    hspex_tiff_compression_t compression_format; /* None or LZW */
#else
    hspex_tiff_compression_format_t compression_format; /* None or LZW */
#endif
    hspex_tiff_format_t format; /* Single, MultiChannel or MultiPage */
} hspex_export_tiff_settings_t;

typedef struct hspex_export_view_settings_t {
    const char* userplugin; /* the plug-in document (XML text), copied at creation */
} hspex_export_view_settings_t;

typedef struct hspex_viewer_settings_t {
    const char* userplugin; /* the plug-in document (XML text); "": the preview, the pan image or the built-in
                               fallback image */
    double pan_scale;       /* size of the sharpened view as a share of the pan image's, 0..1 (clamped) */
    hspex_pan_sharpening_interpolation_type_t pan_interpolation_type; /* how the images are resized */
    hspex_pan_sharpening_algorithm_t pan_algorithm;                   /* Noop: resized only */
    int32_t pre_pan_sharpen_cube; /* the plug-in sees the sharpened cube, else its image outputs are sharpened */
    int32_t complete;             /* also the outputs the plug-in does not mark to be shown */
    double blend_opacity;         /* of Alphablend */
} hspex_viewer_settings_t;

typedef struct hspex_view_data_t {
    char id[256];                   /* the output's id in the plug-in */
    hspex_view_category_t category; /* an image (8-bit) or data (float values) */
    hspex_imbuffer_t data;          /* points into the view */
    int32_t show;                   /* the plug-in marks the output to be shown */
} hspex_view_data_t;

typedef struct hspex_component_info_t {
    hspex_component_type_t type;
    char displayname[256];
    char sensorinfo[256];
    char userfield[256];
    char pixelformat[256];
} hspex_component_info_t;

/* The first stage exports (and processes, when the exporter needs processed measurements), the second
 * processes (when the first does not) and renders the view; a size of 0 is refused unless its skip or drop flag
 * is set. */
typedef struct hspex_worker_settings_t {
    uint64_t input_queue_size;         /* ingested measurements and session files waiting; a further ingest is
                                          refused */
    uint64_t mandatory_queue_size;     /* threads and slots of the first stage */
    uint64_t supplementary_queue_size; /* threads and slots of the second stage */
    uint64_t output_queue_size;        /* results waiting for hspex_worker_get_next_result */
    int32_t can_skip_measurements;     /* a full first stage skips its tasks for the measurement instead of
                                          waiting; true only when greater than 0, as the next two */
    int32_t can_skip_supplementary;    /* a full second stage skips its tasks */
    int32_t can_drop_results;          /* a full output drops the arriving result (with a warning) */
} hspex_worker_settings_t;

typedef struct hspex_worker_state_t {
    uint64_t measurementsInQueue;
    uint64_t sessionFilesInQueue;
    uint64_t framesInQueue;
    uint64_t measurementsBeingProcessed;
    uint64_t resultsInQueue;
    int32_t hasAcquisitionContext;
    int32_t isProcessing;
} hspex_worker_state_t;

#ifdef __cplusplus
}
#endif

#endif /* HSPEX_TYPES_H */
